#pragma once
// Everything the sync driver does to a logbook's sync bookkeeping is one named
// sync operation, run in a fresh background worker with its own connection:
// the worker checks that the logbook still belongs to the account, switches
// the store into sync mode (the change capture stays off), runs the operation
// in one transaction and answers a map. "finish" alone runs in several: the
// pull's apply goes transaction by transaction, each of bounded length, with
// the lock left free between two of them, so a save beside a long pull waits
// for one of them at most; the last one stores the cursor.

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <string>

namespace thalassix {

// Operations: "share_preview" {id}, "status", "batch", "ack" {batch, response},
// "begin_pull", "stage" (the page), "finish" {cursor}, "reset_cursor", "retry",
// "wallet_ready" {row, downloaded}, "wallet_attachments", "wallet_limits" (the
// service's answer), "preflight_failed" {operation_id, error} and "resolve"
// {entity_type, object_id, keep_local, expected}. "status", and "ack" and
// "finish" after their work, answer the status fields; any other name fails with
// "invalid_operation", a logbook of another account with "account_changed".
// "finish" also notes the core rows it wrote (core/snapshot_journal.h), unless it
// wrote too many objects for a window to take them in one by one.
QCoro::Task<Json> syncOperation(QString dbPath, std::string ownerId, std::string op, Json args);

// What the apply's worker does between two of its transactions, while it holds no lock: a short
// sleep, unless replaced (tests look at the logbook there); none restores the sleep. A failure
// ends the operation there, as a kill of the program would.
void setPullApplyPause(std::function<void()> pause);

}  // namespace thalassix
