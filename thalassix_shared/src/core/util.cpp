/*
 * Makes and checks ids, reads and formats a clock that can be stopped, hashes bytes, rounds
 * numbers for display and writes recovery copies. A copy's bytes pass from append() through a
 * memory buffer into a ".partial" file, and commit() syncs that file before renaming it; a copy
 * destroyed without a commit is removed. Overwriting and hashing first empty the buffer and
 * afterwards put the file position back at the end, which the next append relies on. The stopped
 * clock is shared by the whole process, so it also sets the timestamps and the names of recovery
 * copies.
 */
#include "core/util.h"

#include "core/json.h"

#include "core/confined_path.h"
#include "core/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QFile>
#include <QUuid>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

namespace thalassix {

std::string newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString(); }

bool isValidUuid(std::string_view t) {
    // Accepted up front because its variant digit is 0, which the last check would refuse.
    if (t == "00000000-0000-0000-0000-000000000000") return true;
    if (t.size() != 36) return false;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? t[i] != '-' : !hex(t[i])) return false;
    }
    // The all-f UUID has version digit f, outside 0 to 8, so it too must be let through before the
    // version check.
    bool allF = true;
    for (char c : t)
        if (c != '-' && c != 'f' && c != 'F') allF = false;
    if (allF) return true;
    const char version = t[14];
    // Setting bit 0x20 turns 'A' and 'B' into lower case and leaves the digits as they are, since
    // '8' (0x38) and '9' already have that bit.
    const char variant = static_cast<char>(t[19] | 0x20);
    return version >= '0' && version <= '8' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

namespace {
// Microseconds since the epoch of the stopped clock; 0 while it runs.
std::atomic<std::int64_t> fixedClock{0};
}  // namespace

// Zero is kept to mean "running", so an instant at or before the epoch is stored as 1 microsecond.
void setFixedClock(std::optional<Micros> at) { fixedClock = at ? std::max<std::int64_t>(1, microsSinceEpoch(*at)) : 0; }

Micros nowMicros() {
    if (const std::int64_t fixed = fixedClock.load()) return Micros(std::chrono::microseconds(fixed));
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::int64_t microsSinceEpoch(Micros t) { return t.time_since_epoch().count(); }

std::string isoTimestamp(Micros t) {
    using namespace std::chrono;
    // Rounds down rather than toward zero, so the time of day stays non-negative for instants
    // before 1970 as well.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{t - day};
    const auto micros = tod.subseconds().count();
    char buf[40];
    // A whole number of milliseconds gives three digits, anything else six: 123000 ends in
    // ".123Z", 123456 in ".123456Z".
    if (micros % 1000 == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()), unsigned(ymd.month()),
                      unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
                      int(tod.seconds().count()), int(micros / 1000));
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", int(ymd.year()), unsigned(ymd.month()),
                      unsigned(ymd.day()), int(tod.hours().count()), int(tod.minutes().count()),
                      int(tod.seconds().count()), int(micros));
    }
    return buf;
}

// OpenSSL's digest: several times the speed of Qt's own SHA-256 here. OpenSSL keeps state per
// thread; it is freed when the last hash of a thread ends, since the worker pool's threads are
// detached and may still be ending when the process exits.
struct Sha256::Context {
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    bool done = false;
};

namespace {
// Counts the live Sha256 objects per thread, so that one ending while another is still in use does
// not free the state they share. A hash must therefore be destroyed on the thread that made it.
thread_local int hashesOfThisThread = 0;
}

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    ++hashesOfThisThread;
    if (!context_->digest || EVP_DigestInit_ex(context_->digest, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_->digest);
    if (--hashesOfThisThread == 0) OPENSSL_thread_stop();
}

void Sha256::add(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex() {
    if (context_->done) throw std::logic_error("SHA-256 already ended");
    // Set before the digest is finished, so a second call throws even when the first one failed.
    context_->done = true;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->digest, sum, &length) != 1) throw std::runtime_error("SHA-256 failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += kDigits[sum[i] >> 4];
        out += kDigits[sum[i] & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 hash;
    hash.add(bytes);
    return hash.hex();
}

std::string sha256Hex(const QByteArray& bytes) {
    return sha256Hex(std::string_view(bytes.constData(), size_t(bytes.size())));
}

// Rounds on the shortest decimal text, not on the binary value. For 1.005 with 2 decimals the
// digits are "1005" with one before the point; three are kept, the dropped '5' rounds "100" up to
// "101", and the result is "1.01".
std::string formatFixed(double value, int decimals) {
    if (!std::isfinite(value)) return std::to_string(value);
    // Shortest digits and exponent: value = 0.d1d2d3... * 10^(exponent+1)
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const size_t ePos = sci.find('e');
    std::string digits;
    for (size_t i = 0; i < ePos; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exponent = std::stoi(sci.substr(ePos + 1));
    // Place the digits on a fixed grid: intDigits before the point.
    int intDigits = exponent + 1;
    // Values below 0.1 need zeros between the point and their first digit: 0.05 is "5e-02", so
    // intDigits is -1 and the digits become "05".
    if (intDigits <= 0) {
        digits.insert(0, size_t(-intDigits), '0');
        intDigits = 0;
    }
    const size_t keep = size_t(intDigits + decimals);
    // Pads so that a digit to round on exists: 18 with 1 decimal turns "18" into "1800", of which
    // "180" is kept.
    if (digits.size() < keep + 1) digits.append(keep + 1 - digits.size(), '0');
    const bool roundUp = digits[keep] >= '5';
    digits.resize(keep);
    if (roundUp) {
        int i = int(keep) - 1;
        for (; i >= 0; --i) {
            if (digits[size_t(i)] == '9') {
                digits[size_t(i)] = '0';
            } else {
                ++digits[size_t(i)];
                break;
            }
        }
        // The carry ran past the first digit: 9.96 with 1 decimal goes from "99" to "00", then
        // "100" with two digits before the point, giving "10.0". With no digit kept, 0.6 at 0
        // decimals becomes "1" the same way.
        if (i < 0) {
            digits.insert(digits.begin(), '1');
            ++intDigits;
        }
    }
    std::string whole = intDigits > 0 ? digits.substr(0, size_t(intDigits)) : "0";
    const size_t firstNonZero = whole.find_first_not_of('0');
    whole = firstNonZero == std::string::npos ? "0" : whole.substr(firstNonZero);
    std::string out = whole;
    if (decimals > 0) out += "." + digits.substr(size_t(intDigits));
    // A negative value that rounds to zero loses its sign: -0.04 with 1 decimal gives "0.0".
    const bool isZero = out.find_first_not_of("0.") == std::string::npos;
    if (value < 0 && !isZero) out.insert(0, "-");
    return out;
}

std::string formatShortest(double value) { return writeDouble(value); }

// The view avoids copying the text; substr throws std::out_of_range when `at` lies past its end.
std::string TextSink::sha256From(std::size_t at) { return sha256Hex(std::string_view(text_).substr(at)); }

namespace {

// Pieces are gathered up to this size before they go to the file, and read back in pieces of it.
constexpr std::size_t kRecoveryPiece = std::size_t(1) << 20;

}  // namespace

QString recoveryFolder(const QString& directory) {
    const QString folder = QDir(directory).filePath(QStringLiteral("recovery"));
    makeContainedFolder(folder, directory);
    return folder;
}

RecoveryCopyFile::RecoveryCopyFile(const QString& directory, const QString& prefix) : file_(std::make_unique<QFile>()) {
    folder_ = std::make_unique<ConfinedFolder>(QDir(directory).filePath(QStringLiteral("recovery")), directory, true);
    name_ = prefix + QString::number(microsSinceEpoch(nowMicros())) + QStringLiteral(".json");
    // Neither name may be taken by a link; the copy is made anew in the folder's handle, so a link
    // swapped in at its name later is never followed either.
    const QString partial = name_ + QStringLiteral(".partial");
    for (const QString& name : {name_, partial})
        if (folder_->kindOf(name) == ConfinedFolder::Kind::Link)
            throw DataValidationException(QString::fromLatin1(kInvalidDataPath));
    // Opened for reading too because sha256From() reads the bytes back; unbuffered because
    // pending_ already gathers small pieces.
    if (!folder_->open(*file_, partial, QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw StorageError("the recovery copy could not be written");
    pending_.reserve(kRecoveryPiece);
}

RecoveryCopyFile::~RecoveryCopyFile() {
    if (committed_) return;
    file_->close();
    folder_->remove(name_ + QStringLiteral(".partial"));
}

void RecoveryCopyFile::failed() { throw StorageError("the recovery copy could not be written"); }

void RecoveryCopyFile::writeOut(std::string_view bytes) {
    // A short write counts as a failure.
    if (file_->write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) failed();
}

void RecoveryCopyFile::flushPending() {
    writeOut(pending_);
    // Counted only after the write succeeded, so written_ is the file's end and pending_ starts
    // exactly there.
    written_ += pending_.size();
    pending_.clear();
}

// Keeps pending_ within kRecoveryPiece: with 700 KiB waiting, a piece of 500 KiB first sends those
// out and then waits itself. A piece of the full size or more goes straight to the file, and the
// order holds because anything waiting before it has just been flushed.
void RecoveryCopyFile::append(std::string_view piece) {
    if (pending_.size() + piece.size() > kRecoveryPiece) flushPending();
    if (piece.size() >= kRecoveryPiece) {
        writeOut(piece);
        written_ += piece.size();
    } else {
        pending_ += piece;
    }
}

// The range must lie within the bytes already appended, since written_ does not grow here.
// Flushing first matters because part of that range may still be in pending_.
void RecoveryCopyFile::overwrite(std::size_t at, std::string_view piece) {
    flushPending();
    if (!file_->seek(qint64(at))) failed();
    writeOut(piece);
    if (!file_->seek(qint64(written_))) failed();
}

std::string RecoveryCopyFile::sha256From(std::size_t at) {
    flushPending();
    if (!file_->seek(qint64(at))) failed();
    Sha256 hash;
    std::string piece(kRecoveryPiece, '\0');
    // `at` must not exceed size(), or the unsigned difference would wrap around.
    for (std::size_t left = written_ - at; left > 0;) {
        const qint64 read = file_->read(piece.data(), qint64(std::min(left, piece.size())));
        // Reaching the end early is a failure as well; otherwise the loop would never finish.
        if (read <= 0) failed();
        hash.add(std::string_view(piece.data(), std::size_t(read)));
        left -= std::size_t(read);
    }
    if (!file_->seek(qint64(written_))) failed();
    return hash.hex();
}

bool flushToDisk(QFile& file) {
    // Hands Qt's own buffer to the system first; the sync below covers only what the system has
    // received.
    if (!file.flush()) return false;
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// The order matters: the bytes reach the disk before the final name appears, so that name does not
// stand for a half-written copy. If a step fails, committed_ stays false and the destructor
// removes the partial file.
void RecoveryCopyFile::commit() {
    flushPending();
    if (!flushToDisk(*file_)) failed();
    file_->close();
    // One rename in the folder's handle, over an earlier file of the same name as a saved file would be.
    if (!folder_->rename(name_ + QStringLiteral(".partial"), name_)) failed();
    committed_ = true;
}

void removeRecoveryLeftovers(const QString& directory) {
    static std::mutex lock;
    static std::set<QString> done;
    // The absolute path makes a relative and an absolute spelling of one directory count as the
    // same folder.
    const QString folder = QDir(QDir(directory).absolutePath()).filePath(QStringLiteral("recovery"));
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Marked as done before the cleanup starts, so a failed one is not repeated. The first
        // call for a folder belongs before any copy is begun there, because the pattern also
        // matches a partial file still being written.
        if (!done.insert(folder).second) return;
    }
    const QFileInfo info(folder);
    if (info.isSymLink() || !info.isDir()) return;
    const QFileInfoList entries = QDir(folder).entryInfoList({QStringLiteral("before-*.json.partial")},
                                                             QDir::Files | QDir::Hidden | QDir::System);
    // The listing can include links to files, which are left in place.
    for (const QFileInfo& entry : entries)
        if (!entry.isSymLink() && entry.isFile()) QFile::remove(entry.filePath());
}

// If append() or commit() throws, the destructor of `file` removes the partial copy on the way
// out.
void writeRecoveryCopy(const QString& directory, const QString& prefix, std::string_view text) {
    RecoveryCopyFile file(directory, prefix);
    file.append(text);
    file.commit();
}

bool matchesWhole(const QString& text, const char* pattern) {
    // Anchoring wraps the pattern in a group, so with "a|b" both alternatives must match the whole
    // text. An invalid pattern matches nothing.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
    return expression.match(text).hasMatch();
}

}  // namespace thalassix
