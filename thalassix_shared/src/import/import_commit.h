#pragma once
// Writing an import plan into the core store, all of it or nothing.
#include "core/json.h"
#include "core/store.h"

#include <string>

namespace thalassix {

// Lower-case hex SHA-256 of the writing form of the whole core snapshot; equal
// for an unchanged logbook, so the commit can tell a stale preview.
std::string importSnapshotDigest(const Json& snapshot);

// In one store transaction: the stale check ("import_preview_stale"), at least
// one and at most 100,000 dives ("import_no_rows"), then the new fields, the
// profile with its field list and every dive. A malformed plan fails with
// FormatError("invalid_import_plan"). Any failure leaves nothing of the plan.
void commitImport(DiveStore& store, const Json& plan);

}  // namespace thalassix
