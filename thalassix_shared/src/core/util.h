#pragma once
// Small shared helpers: ids, timestamps, digests and display rounding.

#include <QByteArray>
#include <QString>

class QFile;

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace thalassix {

// A new version-4 UUID in lower case, without braces.
std::string newUuid();

// The nil UUID, the all-f UUID, or 8-4-4-4-12 hex digits (either case) with
// version digit 0 to 8 and variant digit 8, 9, a or b.
bool isValidUuid(std::string_view text);
inline bool isValidUuid(const QString& text) { return isValidUuid(text.toStdString()); }

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// The current UTC instant with microsecond precision.
Micros nowMicros();
// Tests that compare two logbooks written step by step stop the clock at one
// instant; none lets it run again.
void setFixedClock(std::optional<Micros> at);
// Microseconds since 1970-01-01 UTC (recovery file names).
std::int64_t microsSinceEpoch(Micros t);

class ConfinedFolder;

// Where a backup text goes while it is written: piece after piece, each checksum written last into
// the room left for it. A text in memory (TextSink) or a recovery copy's file (RecoveryCopyFile).
class BackupSink {
public:
    virtual ~BackupSink() = default;
    virtual void append(std::string_view piece) = 0;
    // The bytes written so far.
    virtual std::size_t size() const = 0;
    // Writes `piece` over bytes already written, from `at` on.
    virtual void overwrite(std::size_t at, std::string_view piece) = 0;
    // Lower-case hex SHA-256 of the bytes from `at` to the end.
    virtual std::string sha256From(std::size_t at) = 0;
};

// Appends to a text in memory.
class TextSink final : public BackupSink {
public:
    explicit TextSink(std::string& text) : text_(text) {}
    void append(std::string_view piece) override { text_ += piece; }
    std::size_t size() const override { return text_.size(); }
    void overwrite(std::size_t at, std::string_view piece) override { text_.replace(at, piece.size(), piece); }
    std::string sha256From(std::size_t at) override;

private:
    std::string& text_;
};

// The folder "recovery" in `directory`, created when missing. It is one of the app's folders: a link
// in its place, or on its way, fails with "invalid_data_path" before anything is written.
QString recoveryFolder(const QString& directory);

// The file "recovery/<prefix><microseconds>.json" in `directory` (created when missing), written
// as it comes in pieces, so that a copy of tens of megabytes is never held whole: it stays under a
// temporary name beside it until commit() has flushed it to the disk and given it its name, and
// is removed when it is never committed. StorageError when any of that fails.
class RecoveryCopyFile final : public BackupSink {
public:
    RecoveryCopyFile(const QString& directory, const QString& prefix);
    ~RecoveryCopyFile() override;
    RecoveryCopyFile(const RecoveryCopyFile&) = delete;
    RecoveryCopyFile& operator=(const RecoveryCopyFile&) = delete;
    void append(std::string_view piece) override;
    std::size_t size() const override { return written_ + pending_.size(); }
    void overwrite(std::size_t at, std::string_view piece) override;
    std::string sha256From(std::size_t at) override;
    void commit();

private:
    void writeOut(std::string_view bytes);
    void flushPending();
    [[noreturn]] void failed();

    std::unique_ptr<ConfinedFolder> folder_;  // "recovery", opened once: the copy is made and named in it
    std::unique_ptr<QFile> file_;
    QString name_;  // the copy's name in the folder; it is written under this name and ".partial"
    std::string pending_;
    std::size_t written_ = 0;
    bool committed_ = false;
};

// Removes the copies that a write which never ended (a process killed while it wrote) left under
// their temporary names in "recovery" in `directory`: regular files "before-….json.partial" only,
// nothing when the folder is a symbolic link. Once per folder and process; failures are ignored.
void removeRecoveryLeftovers(const QString& directory);

// Flushes an open file's written bytes through to the disk; false when that fails.
bool flushToDisk(QFile& file);

// Writes `text` as "recovery/<prefix><microseconds>.json" in `directory`
// (created when missing), atomically and flushed to the disk; StorageError when that fails.
void writeRecoveryCopy(const QString& directory, const QString& prefix, std::string_view text);

// UTC ISO-8601: "2026-12-15T08:01:24.123Z", six fraction digits when the microseconds are not zero.
std::string isoTimestamp(Micros t);
inline std::string nowTimestamp() { return isoTimestamp(nowMicros()); }

// Whether the whole of `text` matches the regular expression `pattern`.
bool matchesWhole(const QString& text, const char* pattern);

// SHA-256 taken piece by piece: the backup and its restore hash tens of megabytes. On one thread.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view bytes);
    // Lower-case hex of the bytes added; ends the hash.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hex SHA-256.
std::string sha256Hex(std::string_view bytes);
std::string sha256Hex(const QByteArray& bytes);

// `value` with exactly `decimals` digits after the point, rounded to the
// nearest with halves away from zero, on the shortest decimal digits of the
// value (so 18.25 gives "18.3" and 1.005 gives "1.01").
std::string formatFixed(double value, int decimals);

// A stored real number for display: shortest form with at least one decimal ("18.0").
std::string formatShortest(double value);

}  // namespace thalassix
