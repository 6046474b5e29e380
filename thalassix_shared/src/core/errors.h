#pragma once
// The two failure kinds of the system and the one way rules fail.
//
// A rule error (DataValidationException) carries a snake_case code that the
// screens turn into text; a format error (FormatError) marks malformed input
// (JSON, XML, ZIP, workbooks). Both derive from QException so they cross a
// QFuture from a worker to the awaiting caller unchanged.

#include <QException>
#include <QString>

#include <exception>
#include <string>

namespace thalassix {

class Strings;

// The base of every failure that carries a snake_case code (rule errors of the
// logbook and the wallet's own errors alike), so screens read the code of either.
class CodedError : public QException {
public:
    const QString& code() const noexcept { return code_; }
    const char* what() const noexcept override { return what_.c_str(); }

    void raise() const override { throw *this; }
    CodedError* clone() const override { return new CodedError(*this); }

protected:
    CodedError(const char* kind, QString code);

private:
    QString code_;
    std::string what_;
};

class DataValidationException : public CodedError {
public:
    explicit DataValidationException(QString code) : CodedError("DataValidationException", std::move(code)) {}

    void raise() const override { throw *this; }
    DataValidationException* clone() const override { return new DataValidationException(*this); }

protected:
    DataValidationException(const char* kind, QString code) : CodedError(kind, std::move(code)) {}
};

// Malformed input. `code` names what was malformed for diagnostics only; the
// screens show every format error as one message ("invalid_backup").
class FormatError : public QException {
public:
    explicit FormatError(QString code);

    const QString& code() const noexcept { return code_; }
    const char* what() const noexcept override { return what_.c_str(); }

    void raise() const override { throw *this; }
    FormatError* clone() const override { return new FormatError(*this); }

private:
    QString code_;
    std::string what_;
};

// A failure of the storage layer (SQLite, files). Shown as "storage_error".
class StorageError : public QException {
public:
    // `sqliteCode`: SQLite's extended result code where SQLite failed, else 0.
    explicit StorageError(std::string message, int sqliteCode = 0)
        : what_(std::move(message)), sqliteCode_(sqliteCode) {}

    const char* what() const noexcept override { return what_.c_str(); }
    // A constraint of a table (CHECK, NOT NULL, UNIQUE, a foreign key) refused a write.
    bool isConstraint() const noexcept { return (sqliteCode_ & 0xff) == 19; }  // SQLITE_CONSTRAINT

    void raise() const override { throw *this; }
    StorageError* clone() const override { return new StorageError(*this); }

private:
    std::string what_;
    int sqliteCode_ = 0;
};

// Does nothing when `condition` holds; otherwise throws DataValidationException(code).
inline void require(bool condition, const char* code) {
    if (!condition) throw DataValidationException(QString::fromLatin1(code));
}
inline void require(bool condition, const QString& code) {
    if (!condition) throw DataValidationException(code);
}

// The text shown for any caught failure: a coded error's code through the text
// table, a format error as "invalid_backup", anything else as "storage_error".
QString errorMessage(const std::exception_ptr& error, const Strings& strings);
QString errorMessage(const std::exception& error, const Strings& strings);

// The code that errorMessage looks up for a failure (the same three cases).
QString errorCode(const std::exception_ptr& error);

}  // namespace thalassix
