#pragma once
// How the loopback server reads the head of a request, as any program on the machine may send it:
// a scanner that looks at each byte once as it arrives and refuses a malformed head as soon as it
// shows, and the parser of a complete head. Anything a reader could take in two ways is refused
// rather than guessed at.

#include "loopback_server.h"

#include <QByteArray>

#include <optional>

namespace thxservice {

// The longest head the server reads; a longer one is refused.
inline constexpr qsizetype kMaxHead = 64 * 1024;

// Where the scan of one connection's head stands.
class HeadScanner {
public:
    struct Step {
        std::optional<qsizetype> end;    // where the head's blank line begins, once it is complete
        std::optional<Refusal> refusal;  // the head is malformed
    };
    // Scans what `buffer` holds beyond the bytes already scanned; `buffer` only grows between calls.
    Step scan(const QByteArray& buffer);
    qsizetype scanned() const { return scanned_; }

private:
    qsizetype scanned_ = 0;
    qsizetype lineStart_ = 0;  // of the line being scanned
    bool firstLine_ = true;    // the request line is being scanned
};

// Reads a complete head (request line and fields, each line with its CRLF, as the scanner passed
// it) up to, not including, its blank line into `request`, with its declared body length in
// `length`; a refusal when it is not one the server serves.
std::optional<Refusal> parseHead(const QByteArray& head, HttpRequest& request, qsizetype& length);

}  // namespace thxservice
