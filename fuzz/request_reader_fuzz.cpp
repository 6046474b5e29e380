// Reads a request as another program on the machine may send it, the way the loopback server reads
// it: the first byte of the input tells how the rest arrives (in pieces of 1 to 256 bytes, or at
// once), the rest is what the program sends. The head is scanned piece by piece as it arrives and
// parsed once complete; the verdict must not depend on how the bytes were cut into pieces, a head
// that is taken must be one the server serves (a method token, a printable target starting with
// "/", fields named once in lower case, a length within the largest body), a refusal must be one
// of the server's own, and the body is what follows the head up to its declared length. The normal
// tests replay the seed corpus through requestReaderOneInput (they define THX_FUZZ_REPLAY).

#include "request_head.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace thxfuzz {

namespace request_reader {

[[noreturn]] inline void fails(const char* what) {
    std::fprintf(stderr, "request reader: %s\n", what);
    std::abort();
}

struct Verdict {
    std::optional<qsizetype> end;
    std::optional<thxservice::Refusal> refusal;
    qsizetype scanned = 0;
};

// Scans `bytes` as they arrive in pieces of `piece` bytes (all at once for 0).
inline Verdict scanInPieces(const QByteArray& bytes, qsizetype piece) {
    thxservice::HeadScanner scanner;
    QByteArray buffer;
    qsizetype at = 0;
    do {
        const qsizetype n = piece <= 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
        buffer.append(bytes.constData() + at, n);
        at += n;
        const thxservice::HeadScanner::Step step = scanner.scan(buffer);
        if (step.end || step.refusal) return Verdict{step.end, step.refusal, scanner.scanned()};
    } while (at < bytes.size());
    return Verdict{std::nullopt, std::nullopt, scanner.scanned()};
}

inline bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

inline void expectServed(const thxservice::HttpRequest& request, qsizetype length) {
    if (request.method.isEmpty()) fails("a request without a method");
    for (const char c : request.method)
        if (!isTokenChar(c)) fails("a method that is no token");
    if (!request.target.startsWith('/')) fails("a target that does not start with /");
    for (const char c : request.target)
        if (uchar(c) <= ' ' || uchar(c) > '~') fails("a target with a blank or a byte outside ASCII");
    if (!request.path.startsWith(QLatin1Char('/'))) fails("a path that does not start with /");
    if (length < 0 || length > thxservice::kMaxRequestBody) fails("a body length outside the server's bound");
    if (request.headers.contains("transfer-encoding")) fails("a transfer coding taken");
    if (!request.headers.contains("content-length") && length != 0) fails("a length without Content-Length");
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
        if (it.key() != it.key().toLower()) fails("a field name not in lower case");
        for (const char c : it.value())
            if ((uchar(c) < ' ' && c != '\t') || uchar(c) == 0x7f) fails("a field value with a control byte");
        if (it.value() != it.value().trimmed()) fails("a field value with blanks around it");
    }
}

inline void expectRefusal(const thxservice::Refusal& refusal) {
    if ((refusal.status == 400 && refusal.code == "invalid_input") ||
        (refusal.status == 413 && refusal.code == "payload_too_large") ||
        (refusal.status == 501 && refusal.code == "not_implemented"))
        return;
    fails("a refusal that is not the server's own");
}

}  // namespace request_reader

inline int requestReaderOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace request_reader;
    if (size == 0) return 0;
    const qsizetype piece = data[0] == 0 ? 0 : qsizetype(data[0]);
    const QByteArray sent(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const Verdict inPieces = scanInPieces(sent, piece);
    const Verdict atOnce = scanInPieces(sent, 0);
    if (inPieces.end != atOnce.end || bool(inPieces.refusal) != bool(atOnce.refusal))
        fails("a verdict that depends on how the head arrived");
    if (atOnce.scanned > thxservice::kMaxHead + 1) fails("more than the longest head scanned");
    if (atOnce.refusal) {
        expectRefusal(*atOnce.refusal);
        return 0;
    }
    if (!atOnce.end) {
        if (sent.size() > thxservice::kMaxHead) fails("a head over the bound neither ended nor refused");
        return 0;
    }
    const qsizetype end = *atOnce.end;
    if (end < 0 || end + 4 > sent.size() || sent.mid(end, 4) != "\r\n\r\n") fails("a head that ends elsewhere");
    if (end + 4 > thxservice::kMaxHead + 1) fails("a head over the bound taken");
    thxservice::HttpRequest request;
    qsizetype length = -1;
    if (const std::optional<thxservice::Refusal> refusal = thxservice::parseHead(sent.left(end + 2), request, length)) {
        expectRefusal(*refusal);
        return 0;
    }
    expectServed(request, length);
    // The body is what follows the head up to its length; what the program sends beyond is not read.
    const QByteArray body = sent.mid(end + 4, length);
    if (body.size() > length) fails("a body longer than its head says");
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::requestReaderOneInput(data, size);
}
#endif
