/*
 * An HTTP/1.x answer is decoded here from bytes that arrive in pieces of any size. feed() buffers
 * them and runs step() until it needs more input; the head is parsed first, then chooses how the
 * body ends, and the body is collected under a cap. The buffer, the read offset and the counters
 * are shared by all steps, and consume() is the usual way to move past input. closed() must be
 * told when the connection ends, because some bodies end only there. Failures leave as
 * ExchangeFailure exceptions, so callers of feed() and closed() have to expect them.
 */
#include "http_client/answer_reader.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

// The longest line that gives a chunk's size (extensions included).
constexpr qsizetype kMaxChunkLine = 4096;
// Interim answers (100 Continue and the like) that are skipped before the final one.
constexpr int kMaxInterimAnswers = 8;

using Kind = ExchangeFailure::Kind;

// Marked noreturn because the parsers go on after a failed check as if it had held, for example
// when indexing into a line.
[[noreturn]] void failAnswer(Kind kind, const char* reason) {
    throw ExchangeFailure(kind, QString::fromLatin1(reason));
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// Strips only spaces and tabs, and returns a copy that stays valid when the buffer it came from is
// changed.
QByteArray trimmedOws(QByteArrayView text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    return text.sliced(first, last - first).toByteArray();
}

}  // namespace

bool isHttpToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// One call may finish several stages, as a single piece can hold the head and the whole body.
// Bytes that come after the answer is complete are ignored.
void AnswerReader::feed(QByteArrayView data) {
    if (state_ == State::Done) return;
    pending_.append(data.data(), data.size());
    for (;;) {
        const State before = state_;
        const qsizetype left = rest().size();
        step();
        // A step that neither changed the state nor used a byte is waiting for input. chunk_ is
        // not compared, so each change of chunk_ must also consume something, or the loop would
        // stop with input still unread.
        if (state_ == State::Done || (state_ == before && rest().size() == left)) return;
    }
}

// A close is a proper end only for a body that is framed by it. Before that it is a network
// failure if nothing arrived or the connection was reset, and a malformed answer if the head
// simply stops.
void AnswerReader::closed(bool reset) {
    if (state_ == State::Done) return;
    if (state_ == State::Head) {
        if (!anyByte_) failAnswer(Kind::Network, "the connection closed without an answer");
        if (reset) failAnswer(Kind::Network, "the connection was reset within the answer's head");
        failAnswer(Kind::Malformed, "the connection closed within the answer's head");
    }
    if (framing_ != Framing::UntilClose) failAnswer(Kind::Network, "the connection closed within the answer's body");
    state_ = State::Done;
}

// Hands over what has been decoded so far and leaves the body empty, so it can be called between
// pieces. bodyBytes_ is not reset, so the cap still applies to the whole body.
QByteArray AnswerReader::takeBody() { return std::exchange(body_, QByteArray()); }

// The view points into pending_ and is invalid once feed() appends or consume() moves the buffer.
QByteArrayView AnswerReader::rest() const { return QByteArrayView(pending_).sliced(at_); }

void AnswerReader::step() {
    if (!rest().isEmpty()) anyByte_ = true;
    switch (state_) {
    case State::Head:
        readHead();
        return;
    case State::Body:
        if (framing_ == Framing::Chunked)
            readChunked();
        else
            readPlain();
        return;
    case State::Done:
        return;
    }
}

// The bytes up to the first empty line, or -1 while it has not arrived. `next` is where what
// follows begins. Lines may end in CR LF or in LF alone.
qsizetype AnswerReader::findBlankLine(qsizetype& next) {
    const QByteArrayView text = rest();
    qsizetype pos = scanFrom_;
    for (;;) {
        const qsizetype nl = text.indexOf('\n', pos);
        if (nl < 0) {
            // The next call resumes at the start of the unfinished line, so complete lines are not
            // scanned again when a head arrives in small pieces.
            scanFrom_ = pos;
            return -1;
        }
        const qsizetype length = nl - pos;
        if (length == 0 || (length == 1 && text[pos] == '\r')) {
            scanFrom_ = 0;
            next = nl + 1;
            // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" the lines take 17 and 6 bytes, so this returns
            // 23 and sets `next` to 25.
            return pos;
        }
        pos = nl + 1;
    }
}

// Used bytes are mostly skipped by moving the offset, and the buffer is shifted only once half of
// it is used. With 100 bytes, consuming 30 just sets at_ to 30; consuming 20 more removes all 50.
// scanFrom_ counts from the offset and therefore restarts.
void AnswerReader::consume(qsizetype n) {
    at_ += n;
    scanFrom_ = 0;
    if (at_ == pending_.size()) {
        pending_.clear();
        at_ = 0;
    } else if (at_ >= pending_.size() / 2) {
        pending_.remove(0, at_);
        at_ = 0;
    }
}

void AnswerReader::readHead() {
    qsizetype next = 0;
    const qsizetype end = findBlankLine(next);
    if (end < 0) {
        // Checked while the blank line is still missing, so an endless head cannot grow the buffer
        // without bound. headBytes_ also carries the size of interim heads, which share the same
        // limit.
        if (headBytes_ + rest().size() > kMaxHeadBytes)
            failAnswer(Kind::HeadTooLarge, "the answer's head is too large");
        return;
    }
    headBytes_ += next;
    if (headBytes_ > kMaxHeadBytes) failAnswer(Kind::HeadTooLarge, "the answer's head is too large");
    // The head has to be parsed before it is consumed, because the parser reads views into the
    // buffer.
    parseHead(rest().first(end));
    consume(next);
    if (status_ >= 100 && status_ < 200) {
        // An interim answer: the final one follows on the same connection.
        if (status_ == 101 || ++interim_ > kMaxInterimAnswers) failAnswer(Kind::Malformed, "unexpected interim answer");
        // Fields of an interim answer must not mix with those of the final one, whose framing is
        // read from this list.
        headers_.clear();
        return;
    }
    // Set before the framing is chosen, since chooseFraming() may move straight on to Done.
    state_ = State::Body;
    chooseFraming();
}

void AnswerReader::parseHead(QByteArrayView head) {
    // The head runs up to the blank line: the line end before it closes the last field.
    if (head.endsWith('\n')) head.chop(1);
    QList<QByteArrayView> lines;
    for (qsizetype from = 0;;) {
        const qsizetype nl = head.indexOf('\n', from);
        QByteArrayView line = head.sliced(from, (nl < 0 ? head.size() : nl) - from);
        if (line.endsWith('\r')) line.chop(1);
        lines.append(line);
        if (nl < 0) break;
        from = nl + 1;
    }
    // "HTTP/1.x 200 reason", the reason optional.
    const QByteArrayView statusLine = lines.value(0);
    // "HTTP/1.1 200" is exactly 12 characters: the minor version at index 7, a space at 8 and the
    // status from 9 to 11. The size test makes all these accesses valid.
    const bool versionOk = statusLine.size() >= 12 && statusLine.startsWith("HTTP/1.") && statusLine[7] >= '0' &&
                           statusLine[7] <= '9' && statusLine[8] == ' ';
    if (!versionOk) failAnswer(Kind::Malformed, "not an HTTP/1.x answer");
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        const char c = statusLine[i];
        if (c < '0' || c > '9') failAnswer(Kind::Malformed, "malformed status");
        status = status * 10 + (c - '0');
    }
    // The character after the three digits must be a space, so "2000" is refused and not read as
    // 200.
    if (status < 100 || status > 599 || (statusLine.size() > 12 && statusLine[12] != ' '))
        failAnswer(Kind::Malformed, "malformed status");
    status_ = status;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A folded continuation line or a name with white space is refused, not guessed at.
        if (colon <= 0 || !isHttpToken(line.first(colon))) failAnswer(Kind::Malformed, "malformed header field");
        // Names are stored in lower case, which the comparisons in chooseFraming() rely on.
        // Repeated fields stay separate entries in their order of arrival.
        headers_.emplaceBack(line.first(colon).toByteArray().toLower(), trimmedOws(line.sliced(colon + 1)));
    }
}

void AnswerReader::chooseFraming() {
    // These two statuses have no body, whatever their fields declare, so waiting for one would
    // hang.
    if (status_ == 204 || status_ == 304) {
        state_ = State::Done;
        return;
    }
    // Repeated fields and comma lists are flattened alike: one "5, 5" and two fields of 5 both
    // give two entries.
    QList<QByteArray> codings;
    QList<QByteArray> lengths;
    for (const auto& [name, value] : headers_) {
        if (name == "transfer-encoding") {
            for (const QByteArray& part : value.split(',')) codings.append(trimmedOws(part).toLower());
        } else if (name == "content-length") {
            for (const QByteArray& part : value.split(',')) lengths.append(trimmedOws(part));
        }
    }
    if (!codings.isEmpty()) {
        // Only chunked is understood, and a length beside it would be a second framing.
        if (codings != QList<QByteArray>{"chunked"} || !lengths.isEmpty())
            failAnswer(Kind::Malformed, "unsupported transfer coding");
        framing_ = Framing::Chunked;
        return;
    }
    if (lengths.isEmpty()) {
        framing_ = Framing::UntilClose;
        return;
    }
    std::int64_t length = -1;
    for (const QByteArray& text : lengths) {
        // Eighteen digits fit in 64 bits, so the multiplication below cannot overflow.
        if (text.isEmpty() || text.size() > 18) failAnswer(Kind::Malformed, "malformed content length");
        std::int64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') failAnswer(Kind::Malformed, "malformed content length");
            value = value * 10 + (c - '0');
        }
        // Equal repeats are accepted, but "5, 6" would leave the end of the body open to
        // interpretation.
        if (length >= 0 && value != length) failAnswer(Kind::Malformed, "conflicting content lengths");
        length = value;
    }
    // A declared length over the cap can only end over the cap: there is no need to read it.
    if (length > cap_) failAnswer(Kind::TooLarge, "the answer's body is too large");
    framing_ = Framing::Length;
    declared_ = length;
    remaining_ = length;
    if (remaining_ == 0) state_ = State::Done;
}

void AnswerReader::append(qsizetype n) {
    // Tested before copying, so the body never exceeds the cap; a body of exactly the cap passes.
    if (bodyBytes_ + n > cap_) failAnswer(Kind::TooLarge, "the answer's body is too large");
    body_.append(rest().first(n));
    bodyBytes_ += n;
    consume(n);
}

void AnswerReader::readPlain() {
    if (framing_ == Framing::UntilClose) {
        append(rest().size());
        return;
    }
    // Takes no more than the declared length; bytes that follow the body are dropped when it is
    // complete.
    const qsizetype n = qsizetype(std::min<std::int64_t>(remaining_, rest().size()));
    append(n);
    remaining_ -= n;
    if (remaining_ == 0) {
        pending_.clear();
        at_ = 0;
        state_ = State::Done;
    }
}

// Performs one step per call. For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, the data, the line
// end, size 0, and then the blank line that ends the trailer.
void AnswerReader::readChunked() {
    const QByteArrayView text = rest();
    switch (chunk_) {
    case ChunkStep::Size: {
        const qsizetype nl = text.indexOf('\n');
        if (nl < 0) {
            if (text.size() > kMaxChunkLine) failAnswer(Kind::Malformed, "malformed chunk size");
            return;
        }
        if (nl > kMaxChunkLine) failAnswer(Kind::Malformed, "malformed chunk size");
        QByteArrayView line = text.first(nl);
        if (line.endsWith('\r')) line.chop(1);
        const qsizetype semicolon = line.indexOf(';');
        // An extension after the semicolon is ignored: "1a;x=y" gives 1 * 16 + 10 = 26.
        const QByteArray digits = trimmedOws(semicolon < 0 ? line : line.first(semicolon));
        // Fifteen hex digits stay below 2^60, so the size cannot overflow.
        if (digits.isEmpty() || digits.size() > 15) failAnswer(Kind::Malformed, "malformed chunk size");
        std::int64_t size = 0;
        for (char c : digits) {
            const int v = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (v < 0) failAnswer(Kind::Malformed, "malformed chunk size");
            size = size * 16 + v;
        }
        consume(nl + 1);
        if (size == 0) {
            chunk_ = ChunkStep::Trailer;
            return;
        }
        // A chunk that cannot fit under the cap fails before its bytes are waited for.
        if (bodyBytes_ + size > cap_) failAnswer(Kind::TooLarge, "the answer's body is too large");
        remaining_ = size;
        chunk_ = ChunkStep::Data;
        return;
    }
    case ChunkStep::Data: {
        // Data is passed on as it arrives, without waiting for the whole chunk.
        const qsizetype n = qsizetype(std::min<std::int64_t>(remaining_, text.size()));
        append(n);
        remaining_ -= n;
        if (remaining_ == 0) chunk_ = ChunkStep::DataEnd;
        return;
    }
    case ChunkStep::DataEnd:
        if (text.startsWith("\r\n")) {
            consume(2);
        } else if (text.startsWith('\n')) {
            consume(1);
        } else if (text.isEmpty() || text == "\r") {
            // A lone CR may be the first half of a CR LF split between two pieces, so nothing is
            // consumed until the next byte decides.
            return;
        } else {
            failAnswer(Kind::Malformed, "malformed chunk end");
        }
        chunk_ = ChunkStep::Size;
        return;
    case ChunkStep::Trailer: {
        // Trailer fields are read past and not kept; they count against the head's bound.
        const qsizetype nl = text.indexOf('\n');
        if (nl < 0) {
            if (headBytes_ + text.size() > kMaxHeadBytes)
                failAnswer(Kind::HeadTooLarge, "the answer's trailer is too large");
            return;
        }
        headBytes_ += nl + 1;
        if (headBytes_ > kMaxHeadBytes) failAnswer(Kind::HeadTooLarge, "the answer's trailer is too large");
        // The first empty line ends the answer; without trailer fields it follows the zero chunk
        // directly.
        const bool blank = nl == 0 || (nl == 1 && text[0] == '\r');
        consume(nl + 1);
        if (blank) {
            pending_.clear();
            at_ = 0;
            state_ = State::Done;
        }
        return;
    }
    }
}

}  // namespace platform
