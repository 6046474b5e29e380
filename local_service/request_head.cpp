#include "request_head.h"

#include <QUrl>

#include <algorithm>

namespace thxservice {

namespace {

const Refusal kMalformed{400, "invalid_input"};

// A token character of a method or a field name.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) { return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar); }

}  // namespace

HeadScanner::Step HeadScanner::scan(const QByteArray& buffer) {
    const qsizetype size = std::min(buffer.size(), kMaxHead + 1);
    for (qsizetype i = scanned_; i < size; ++i) {
        const char c = buffer[i];
        const char before = i > 0 ? buffer[i - 1] : '\0';
        // A stray LF or CR, a request line that is none.
        if ((before == '\r') != (c == '\n')) return {std::nullopt, kMalformed};
        if (firstLine_ && c != '\r' && c != '\n' &&
            (uchar(c) < ' ' || uchar(c) > '~' || (c == ' ' && (i == 0 || before == ' '))))
            return {std::nullopt, kMalformed};
        if (c != '\n') continue;
        firstLine_ = false;
        if (i - 1 == lineStart_) {
            // The blank line ends the head; an empty first line is no request line.
            scanned_ = i + 1;
            if (i == 1) return {std::nullopt, kMalformed};
            return {i - 3, std::nullopt};
        }
        lineStart_ = i + 1;
    }
    scanned_ = size;
    if (size > kMaxHead) return {std::nullopt, kMalformed};
    return {};
}

std::optional<Refusal> parseHead(const QByteArray& head, HttpRequest& request, qsizetype& length) {
    // The scanner has made sure that every line ends with CRLF and that no CR or LF stands alone.
    QList<QByteArray> lines = head.split('\n');
    lines.removeLast();                                                    // what follows the last line's LF
    auto content = [&lines](qsizetype i) { return lines[i].chopped(1); };  // without its CR
    const QList<QByteArray> requestLine = content(0).split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !requestLine[1].startsWith('/') ||
        (requestLine[2] != "HTTP/1.1" && requestLine[2] != "HTTP/1.0"))
        return kMalformed;
    for (const char c : requestLine[1])
        if (uchar(c) <= ' ' || uchar(c) > '~') return kMalformed;
    request.method = requestLine[0];
    request.target = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = content(i);
        const qsizetype colon = line.indexOf(':');
        // No space before the colon, no folded continuation line.
        if (colon <= 0 || !isToken(line.left(colon))) return kMalformed;
        const QByteArray raw = line.mid(colon + 1);
        for (const char c : raw)
            if ((uchar(c) < ' ' && c != '\t') || uchar(c) == 0x7f) return kMalformed;
        const QByteArray value = raw.trimmed();  // only blanks are left to trim
        const QByteArray name = line.left(colon).toLower();
        // A field twice: a garbled Authorization followed by a valid one must not pass.
        if (request.headers.contains(name)) return kMalformed;
        request.headers.insert(name, value);
    }
    const bool sized = request.headers.contains("content-length");
    if (request.headers.contains("transfer-encoding")) {
        // A length beside a transfer coding could be read in two ways.
        if (sized) return kMalformed;
        // No transfer coding is read: the client may send the body again with a length.
        return Refusal{501, "not_implemented"};
    }
    length = 0;
    if (sized) {
        const QByteArray& declared = request.headers["content-length"];
        if (declared.isEmpty() ||
            !std::all_of(declared.begin(), declared.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return kMalformed;
        // A plain number too long to hold is over the bound as well.
        bool fits = false;
        length = declared.size() <= 18 ? declared.toLongLong(&fits) : 0;
        if (!fits || length > kMaxRequestBody) return Refusal{413, "payload_too_large"};
    }
    const qsizetype q = request.target.indexOf('?');
    const QByteArray rawPath = q < 0 ? request.target : request.target.left(q);
    request.path = QUrl::fromPercentEncoding(rawPath);
    request.query = q < 0 ? QString() : QString::fromUtf8(request.target.mid(q + 1));
    return std::nullopt;
}

}  // namespace thxservice
