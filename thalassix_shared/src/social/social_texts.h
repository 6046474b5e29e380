#pragma once
// The wording of the buddies screens: one sentence per failure or rejection
// code, and the name under which a contact is shown.

#include "core/json.h"

#include <QString>

#include <exception>

namespace thalassix {

// The German (`german`) or English sentence for a failure: a
// DataValidationException's code (an AccountHttpException's too), a code given
// as text, or, for anything else and for codes without a sentence of their
// own, the general one.
QString socialErrorText(const QString& code, bool german);
QString socialErrorText(const std::exception& error, bool german);
QString socialErrorText(const std::exception_ptr& error, bool german);

// A contact's, relationship's or feed item's `display_name` as stored
// (untrimmed); "Thalassix-Kontakt" / "Thalassix contact" when it is absent,
// not text, or blank.
QString contactName(const Json& contact, bool german);

}  // namespace thalassix
