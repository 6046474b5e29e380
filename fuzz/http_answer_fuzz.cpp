// Reads arbitrary bytes as the app reads the service's answers: the HTTP answer reader (status
// line, header fields, interim answers, a declared length, chunks with their extensions and
// trailer, or a body up to the close) against a cap, then what the service transport makes of the
// answer (its JSON object, or its coded failure). Read in one piece and read a few bytes at a
// time, as a socket hands them over, the same bytes give the same answer or fail the same way; an
// answer read is within the cap, as long as it declared, with lower-case token names; the
// transport's verdict is a JSON object or one of its coded failures. The first byte chooses the
// cap and the size of the pieces; the rest is what the server sent. The normal tests replay the
// seed corpus through httpAnswerOneInput (they define THX_FUZZ_REPLAY).

#include "account/service_transport.h"
#include "core/errors.h"
#include "core/json.h"
#include "http_client/answer_reader.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace thxfuzz {

namespace http_answer {

using platform::AnswerReader;
using platform::ExchangeFailure;

[[noreturn]] inline void fails(const char* what, std::size_t size) {
    std::fprintf(stderr, "http answer: %s (%zu bytes)\n", what, size);
    std::abort();
}

struct Read {
    std::optional<ExchangeFailure::Kind> failure;
    int status = 0;
    platform::HeaderList headers;
    QByteArray body;
    std::int64_t declared = -1;
};

// The bytes fed `piece` at a time (all at once for 0), the body taken after every piece as the
// exchange takes it, then the connection closed in order.
inline Read readAnswer(QByteArrayView bytes, std::int64_t cap, qsizetype piece) {
    AnswerReader reader(cap);
    Read read;
    try {
        const qsizetype step = piece > 0 ? piece : std::max<qsizetype>(1, bytes.size());
        for (qsizetype at = 0; at < bytes.size() && !reader.done(); at += step) {
            reader.feed(bytes.sliced(at, std::min(step, bytes.size() - at)));
            read.body += reader.takeBody();
        }
        if (!reader.done()) reader.closed(false);
        read.body += reader.takeBody();
    } catch (const ExchangeFailure& e) {
        read.failure = e.kind();
        return read;
    }
    if (reader.received() != read.body.size()) fails("a body of another size than received", bytes.size());
    read.status = reader.status();
    read.headers = reader.headers();
    read.declared = reader.declaredLength();
    return read;
}

inline bool same(const Read& a, const Read& b) {
    if (a.failure || b.failure) return a.failure == b.failure;
    return a.status == b.status && a.headers == b.headers && a.body == b.body && a.declared == b.declared;
}

constexpr std::int64_t kCaps[] = {0, 16, 1000, 128 * 1024, thalassix::kSyncAnswerLimit};

}  // namespace http_answer

inline int httpAnswerOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace http_answer;
    if (size == 0) return 0;
    const std::int64_t cap = kCaps[data[0] % 5];
    const qsizetype piece = 1 + data[0] / 5 % 13;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));

    const Read whole = readAnswer(bytes, cap, 0);
    const Read pieces = readAnswer(bytes, cap, piece);
    if (!same(whole, pieces)) fails("read in pieces, the answer differs", size);
    if (whole.failure) return 0;

    if (whole.status < 200 || whole.status > 599) fails("a final answer of an interim status", size);
    if (whole.body.size() > cap) fails("a body over the cap", size);
    if (whole.declared >= 0 && whole.body.size() != whole.declared)
        fails("a body of another length than declared", size);
    for (const auto& [name, value] : whole.headers) {
        if (!platform::isHttpToken(name) || name != name.toLower())
            fails("a field name that is no lower-case token", size);
        if (value.contains('\n')) fails("a field value across lines", size);
    }

    for (const char* path : {"/sync/pull?cursor=c", "/auth/register", "/me"}) {
        try {
            const thalassix::Json object =
                thalassix::serviceAnswer(whole.status, whole.body, QString::fromLatin1(path));
            if (!object.is_object()) fails("a verdict that is no object", size);
            (void)thalassix::writeJson(object);
        } catch (const thalassix::AccountHttpException& e) {
            if (e.status() != whole.status || e.code().isEmpty()) fails("a refusal of another status", size);
        } catch (const thalassix::DataValidationException& e) {
            if (e.code() != QLatin1String("account_response_invalid")) fails("a failure of another code", size);
        } catch (const thalassix::TransportFailure&) {
        } catch (...) {
            fails("a failure the transport does not give", size);
        }
    }
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::httpAnswerOneInput(data, size);
}
#endif
