#pragma once
// The reader of one HTTP/1.x answer from the bytes as they arrive: the head up to a bound, then
// the body as its framing says (a declared length, chunks, or up to the close) against a cap.
// Interim answers (100 Continue and the like) are read past. It only parses: the connection,
// its timers and the caller's pace are the exchange's.

#include "http_client/http_exchange.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

namespace platform {

// Whether `text` is an HTTP token (a method, a header field's name).
bool isHttpToken(QByteArrayView text);

class AnswerReader {
public:
    // A body of more than `cap` bytes fails; exactly `cap` is accepted.
    explicit AnswerReader(std::int64_t cap) : cap_(cap) {}

    bool headComplete() const { return state_ != State::Head; }
    bool done() const { return state_ == State::Done; }

    // Parses what arrived. Throws ExchangeFailure for a malformed answer (Malformed), a head or
    // trailer over kMaxHeadBytes (HeadTooLarge) and a body over the cap (TooLarge). Bytes after
    // the end of the answer are not read.
    void feed(QByteArrayView data);

    // The peer closed the connection: an answer that runs to the close is complete now. A reset
    // is a broken connection wherever it comes; an orderly close within the head is a broken answer.
    void closed(bool reset);

    int status() const { return status_; }
    const HeaderList& headers() const { return headers_; }
    // The body's length as the head declares it, -1 without one (or before the head is read).
    std::int64_t declaredLength() const { return declared_; }
    // Body bytes read in all, taken or not.
    std::int64_t received() const { return bodyBytes_; }
    // Body bytes read and not yet taken.
    qsizetype buffered() const { return body_.size(); }
    QByteArray takeBody();

private:
    enum class State { Head, Body, Done };
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkStep { Size, Data, DataEnd, Trailer };

    void step();
    qsizetype findBlankLine(qsizetype& next);
    QByteArrayView rest() const;
    void consume(qsizetype n);
    void readHead();
    void parseHead(QByteArrayView head);
    void chooseFraming();
    void append(qsizetype n);
    void readPlain();
    void readChunked();

    std::int64_t cap_;
    State state_ = State::Head;
    Framing framing_ = Framing::UntilClose;
    ChunkStep chunk_ = ChunkStep::Size;
    // Bytes not yet parsed (parts of the head or of a chunk's framing) begin at `at_`: what was
    // parsed is dropped in one go once it makes up half, so many small pieces in one read cost
    // no more than the read.
    QByteArray pending_;
    qsizetype at_ = 0;
    qsizetype scanFrom_ = 0;  // within rest(): where the search for the head's end goes on
    qsizetype headBytes_ = 0;
    int interim_ = 0;
    bool anyByte_ = false;
    std::int64_t remaining_ = 0;
    std::int64_t declared_ = -1;
    int status_ = 0;
    HeaderList headers_;
    QByteArray body_;             // read and not yet taken
    std::int64_t bodyBytes_ = 0;  // read in all, taken or not
};

}  // namespace platform
