#pragma once
// The text of a push read into plain data in steps of bounded work, so that a worker can take
// turns between accounts while a large push is read. One pass over the bytes finds the top
// object's operations and, in each operation, its payload; each operation and each payload is
// then read as a text of its own, so that no more than one payload is a tree at a time (but a
// certification's, which the push reads its files from). A payload longer than its bound is
// rejected from its size alone and never read. What the reader takes is what the strict reader
// takes of the whole text; a text it refuses gets the refusal that the push answers.

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace thxservice {

// A push read into plain data, or the refusal it gets before anything is written. Made in a
// worker for a large body: it touches nothing of the service.
struct ReadPush {
    std::optional<std::pair<int, QString>> refusal;
    thalassix::Json body;                     // without its operations
    std::vector<thalassix::Json> operations;  // each with an empty stand-in for an object payload, but a
                                              // certification's; null for any other payload
    std::string device;
    std::vector<std::string> payloads;  // each operation's payload in the writing form ("" when it has none)
    // Whether each payload is within the bounds: of its size, and of the revisions it names.
    std::vector<bool> payloadAllowed;
};

class PushReader {
public:
    struct Bounds {
        int protocol;                  // the version of the sync protocol that a push names
        std::size_t operations;        // operations of one push
        std::size_t payloadBytes;      // of a payload, as sent and in the writing form
        std::size_t heldBytes;         // of the text held as a tree at once
        std::size_t operationIdBytes;  // of an operation id written as JSON, without its quotes
    };
    PushReader(QByteArray text, const Bounds& bounds);

    // Reads on for about `work` bytes of text (a payload is read whole, whatever its size within
    // its bound); true once the push is read, and then result() holds it.
    bool step(std::size_t work);
    // The whole push at once.
    ReadPush readAll();
    // The same for a small push, read whole with less work than in parts (as large ones are read).
    static ReadPush readWhole(const QByteArray& text, const Bounds& bounds);
    ReadPush& result() { return read_; }

private:
    // Where an operation of the text lies: the element, and its payload's value in it.
    struct Extent {
        std::size_t begin = 0, end = 0;
        std::size_t payloadBegin = 0, payloadEnd = 0;  // both 0 without a payload
    };
    bool refuse(int status, const char* code);
    // Scans on, reading each operation found, for about `work`; false once the text is refused.
    bool scan(std::size_t work);
    // Reads the operation that the scan found last; false once the text is refused.
    bool readOperation(const Extent& extent);
    bool finish();
    // The rules that the push's top object and its operations keep, once they are read.
    bool checkBody();
    std::string_view part(std::size_t begin, std::size_t end) const;
    // Whether the key whose text is [begin, end) (without its quotes) is `name`.
    bool keyIs(std::size_t begin, std::size_t end, std::string_view name) const;

    QByteArray text_;
    std::string_view view_;
    Bounds bounds_;
    ReadPush read_;
    bool done_ = false;

    // The scan: where it stands, and what it found so far.
    std::size_t at_ = 0;
    std::vector<char> open_;  // the brackets open at `at_`
    bool inString_ = false;
    bool escaped_ = false;
    std::size_t stringBegin_ = 0;
    std::size_t lastEnd_ = 0;  // just after the last byte of the last token
    bool keyNext_ = false;     // the next string at the depth of an object's members names one
    std::size_t keyBegin_ = 0, keyEnd_ = 0;
    bool topClosed_ = false;
    // The member "operations" of the top object, once its array opens; its bytes then.
    bool operationsSeen_ = false;
    bool valueOfOperations_ = false;  // the value of that member comes next
    bool inOperations_ = false;
    std::size_t operationsBegin_ = 0, operationsEnd_ = 0;
    // The element of the operations that is open, and its payload.
    bool elementNext_ = false;
    bool inElement_ = false;
    bool afterComma_ = false;
    Extent element_;
    bool payloadSeen_ = false;
    bool valueOfPayload_ = false;
    bool inPayload_ = false;
    // What the operations read so far hold as a tree.
    std::size_t held_ = 0;
    std::size_t spent_ = 0;  // of the step's work, by the operations read
};

}  // namespace thxservice
