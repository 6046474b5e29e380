#pragma once
// The check of a certification as the service sends it in a sync record.

#include "core/json.h"

#include <string>

namespace thalassix {

// Accepts only a payload {row, attachments} of exactly the expected keys and
// values, whose row is the certification `objectId` and which the wallet's
// tables would take as it stands. Any violation fails with the
// DataValidationException "sync_response_invalid"; nothing is changed.
void validateWalletWire(const Json& payload, const std::string& objectId);

}  // namespace thalassix
