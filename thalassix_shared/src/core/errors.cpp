/*
 * Builds the texts of the error classes and maps a caught failure to the code its display text is
 * looked up by. The exception_ptr route also unwraps a QUnhandledException, repeatedly if need be,
 * while the plain exception route judges only the object it is given.
 */
#include "core/errors.h"

#include "core/strings.h"

#include <QUnhandledException>

namespace thalassix {

// code_ is declared before what_, so it already holds the text when what_ reads it.
CodedError::CodedError(const char* kind, QString code)
    : code_(std::move(code)), what_(std::string(kind) + ": " + code_.toStdString()) {}

FormatError::FormatError(QString code) : code_(std::move(code)), what_("FormatError: " + code_.toStdString()) {}

QString errorCode(const std::exception_ptr& error) {
    if (!error) return QStringLiteral("storage_error");
    try {
        // Rethrowing lets the catch clauses sort the failure by type; the last one keeps anything
        // from escaping.
        std::rethrow_exception(error);
    } catch (const CodedError& e) {
        return e.code();
    } catch (const FormatError&) {
        return QStringLiteral("invalid_backup");
    } catch (const QUnhandledException& e) {
        // A worker threw something that is not a QException: look inside.
        if (e.exception()) return errorCode(e.exception());
        return QStringLiteral("storage_error");
    } catch (...) {
        return QStringLiteral("storage_error");
    }
}

QString errorMessage(const std::exception_ptr& error, const Strings& strings) { return strings[errorCode(error)]; }

QString errorMessage(const std::exception& error, const Strings& strings) {
    if (auto* rule = dynamic_cast<const CodedError*>(&error)) return strings[rule->code()];
    if (dynamic_cast<const FormatError*>(&error)) return strings["invalid_backup"];
    return strings["storage_error"];
}

}  // namespace thalassix
