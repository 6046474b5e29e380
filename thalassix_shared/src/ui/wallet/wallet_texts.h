#pragma once
// The wallet screens' texts: the one table from failure codes to sentences and
// the labels of the attachment roles.

#include "wallet/wallet_bundle.h"

#include <QString>

#include <array>
#include <exception>

namespace thalassix {

// The attachment roles in the order every role choice offers them.
inline constexpr std::array<const char*, 5> kBrevetRoles{"front", "back", "portrait", "document", "other"};

// The attachment files a logbook's backup carries at most (75 MiB): their Base64 in the wallet's
// bundle takes a third more.
inline constexpr std::int64_t kBrevetBackupFileBytes = kBrevetBundleMaxBytes / 4 * 3;

// The sentence for any failure of a wallet screen: a wallet or rule error's code
// selects the row, everything else (and every code without a row) the generic one.
QString brevetErrorText(const std::exception_ptr& error, bool german);
QString brevetErrorText(const std::exception& error, bool german);
// The sentence of one code.
QString brevetCodeText(const QString& code, bool german);

// The label of an attachment role; unknown roles read as "other".
QString brevetRoleText(const QString& role, bool german);

}  // namespace thalassix
