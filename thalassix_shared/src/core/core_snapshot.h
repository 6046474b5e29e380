#pragma once
// The core snapshot as the window holds it: every row is its own shared,
// immutable map, so a snapshot made from another by a change of one dive shares
// every other row with it, and copying a snapshot copies no row at all.

#include "core/json.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace thalassix {

namespace sql {
class Database;
}

// What one operation changed: per snapshot key, the rows whose `column` equals
// `value` are replaced by `rows` (read after the commit, with their rowids), and
// the settings map when it was written.
struct SnapshotChange {
    struct Part {
        std::string key;
        std::string column;
        Json value;
        std::vector<Json> rows;
        std::vector<std::int64_t> rowids;
    };
    std::vector<Part> parts;
    std::optional<Json> settings;
};

class CoreSnapshot {
public:
    using Row = std::shared_ptr<const Json>;
    // The row lists of the snapshot, in the snapshot's key order; "settings" is a map of its own.
    static constexpr std::array<std::string_view, 9> kKeys = {"dives",          "profiles",  "fields",
                                                              "profile_fields", "equipment", "dive_equipment",
                                                              "cylinders",      "values",    "contexts"};

    struct Table {
        std::vector<Row> rows;
        // Storage order: the rowid of each row (ascending except for the dives, which sort by date).
        std::vector<std::int64_t> rowids;
        // Each row's position under the hash of the id that names its record (a cylinder's dive, a
        // dive's own), in order of hash and position: made once, by the worker that made the
        // table or on its first look-up, and kept with the rows.
        mutable std::once_flag indexed;
        mutable std::vector<std::pair<std::size_t, std::uint32_t>> byRecord;
    };

    // The rows of one key as a range of row maps.
    class Rows {
    public:
        class Iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Json;
            using difference_type = std::ptrdiff_t;
            using pointer = const Json*;
            using reference = const Json&;
            explicit Iterator(std::vector<Row>::const_iterator at) : at_(at) {}
            const Json& operator*() const { return **at_; }
            const Json* operator->() const { return at_->get(); }
            Iterator& operator++() {
                ++at_;
                return *this;
            }
            Iterator operator++(int) {
                Iterator before = *this;
                ++at_;
                return before;
            }
            bool operator==(const Iterator& other) const { return at_ == other.at_; }
            bool operator!=(const Iterator& other) const { return at_ != other.at_; }

        private:
            std::vector<Row>::const_iterator at_;
        };

        explicit Rows(const Table* table) : table_(table) {}
        Iterator begin() const { return Iterator(table_->rows.begin()); }
        Iterator end() const { return Iterator(table_->rows.end()); }
        std::size_t size() const { return table_->rows.size(); }
        bool empty() const { return table_->rows.empty(); }
        const Json& operator[](std::size_t i) const { return *table_->rows[i]; }
        // The shared row itself: two snapshots hold the same row when these are equal.
        const Row& shared(std::size_t i) const { return table_->rows[i]; }

    private:
        const Table* table_;
    };

    // No logbook: a null snapshot.
    CoreSnapshot();
    // A snapshot made from its plain map; the rows move out of it into shared rows.
    CoreSnapshot(Json data);

    // Reads the snapshot (Core snapshot rules) on an open connection, outside or inside a transaction.
    static CoreSnapshot read(sql::Database& db);
    // The same read as read(db).sharingWith(base) answers it, each row taking `base`'s equal row
    // as it is read: a second copy of the rows that did not change is never held.
    static CoreSnapshot read(sql::Database& db, const CoreSnapshot& base);
    // Reads the rows of one key whose `column` equals `value`, as a change part.
    static SnapshotChange::Part readPart(sql::Database& db, std::string_view key, std::string_view column,
                                         const Json& value);
    // Adds the parts of one record of `kind` ("dive", "equipment", "field", "profile"): its
    // row and its child rows under the snapshot's keys.
    static void readRecord(sql::Database& db, std::string_view kind, const std::string& id, SnapshotChange& change);
    static Json readSettings(sql::Database& db);

    bool isNull() const;
    Rows rows(std::string_view key) const;
    const Json& settings() const;
    // The plain map, equal to what a fresh read answers; made once on first use and kept.
    const Json& json() const;
    // A fresh copy of the plain map, for work that needs all of it once (kept by nobody).
    Json toJson() const;
    const Json& operator*() const { return json(); }
    const Json* operator->() const { return &json(); }
    operator const Json&() const { return json(); }
    // The same snapshot, not merely an equal one.
    bool sameAs(const CoreSnapshot& other) const { return state_ == other.state_; }
    std::size_t diveCount() const;

    // The part of the snapshot that the edit fingerprint of one record reads (the store's
    // recordSnapshot, taken from these rows).
    Json recordPart(std::string_view kind, const std::optional<std::string>& id) const;

    // Makes every list's look-up of its records now, so that the window's first look-up of one
    // record (an editor opening, a change applied) finds it made: called by the worker that made
    // the snapshot.
    void prepareLookups() const;

    // This snapshot with a change applied; every row the change does not name is shared.
    CoreSnapshot applying(const SnapshotChange& change) const;
    // This snapshot's content, holding `base`'s row wherever that row is equal to its own,
    // so what did not change stays shared with the snapshot shown before.
    CoreSnapshot sharingWith(const CoreSnapshot& base) const;

private:
    struct State;
    explicit CoreSnapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    // Frees a long logbook's rows on a worker, off the event loop.
    static void release(const State* state);
    static std::shared_ptr<const State> adopt(State* state);

    std::shared_ptr<const State> state_;
};

}  // namespace thalassix
