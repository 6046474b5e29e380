#pragma once
// The named wallet operations, each in a short-lived worker with its own
// connection to the account's logbook database.

#include "core/json.h"
#include "core/json_bytes.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <string>

namespace thalassix {

// Runs one wallet operation on the logbook at `databasePath`, which must still
// belong to `ownerId` (else "account_changed"). Operations: "read", "file"
// (`id`), "backup", "certificate" (the certification's fields, `id` when
// editing), "attachment" (`certificate_id`, `original_name`, `bytes`, `role`),
// "attachment_update" (`id`, `role`, `sort_order`), "attachment_order"
// (`certificate_id`, `ids`), "cover" (`certificate_id`, `attachment_id` or
// null), "remove_certificate" (`id`), "remove_attachment" (`id`), "restore"
// (`bundle`); any other name fails with "invalid_operation".
//
// A change runs in one core transaction, so the change capture sees it; one
// carrying `_expected_base` is refused with "record_changed" when the
// certification's fingerprint moved on. Answers the wallet snapshot with
// `online_available` filled in, the attachment's bytes (a Json binary) for
// "file", or the bundle text for "backup". A missing or wrongly typed argument
// fails with the FormatError "invalid_arguments".
QCoro::Task<Json> walletRepositoryOperation(QString databasePath, std::string ownerId, std::string operation,
                                            Json arguments);

}  // namespace thalassix
