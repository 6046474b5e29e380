#pragma once
// The wallet bundle: one owner's whole certification wallet as one JSON text,
// {format, version, owner_id, sha256, data}, with every stored file as Base64.
// BrevetStore::exportBundle writes it and BrevetStore::restoreBundle reads it;
// the full backup embeds it as its member "wallet".

#include <cstdint>
#include <string>
#include <vector>

namespace thalassix {

inline constexpr const char* kBrevetBundleFormat = "Thalassix-Brevets";
inline constexpr std::int64_t kBrevetBundleVersion = 1;
// Largest bundle text in UTF-8 bytes (100 MiB).
inline constexpr std::int64_t kBrevetBundleMaxBytes = 104857600;
// Most records in one list of a bundle.
inline constexpr std::size_t kBrevetBundleMaxRows = 10000;

// The record keys of the two wallet tables, in column order.
inline const std::vector<std::string> kCertificationColumns = {
    "id",     "owner_id", "organization",        "title",      "issued_on",  "valid_until", "certificate_number",
    "issuer", "notes",    "cover_attachment_id", "created_at", "updated_at", "revision",    "deleted_at"};
inline const std::vector<std::string> kAttachmentColumns = {
    "id",   "certificate_id", "owner_id",   "original_name", "mime_type", "byte_size", "sha256",
    "role", "sort_order",     "created_at", "updated_at",    "revision",  "deleted_at"};

struct JsonShape;
// What a wallet bundle may hold, held to as it is read: its members, the records' columns, at most
// kBrevetBundleMaxRows records per list and as many files ("invalid_backup" for anything more).
const JsonShape& brevetBundleShape();

}  // namespace thalassix
