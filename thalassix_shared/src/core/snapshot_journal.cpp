// The described core writes, kept in a short list behind one lock: the pull's
// worker notes its change, the window's thread looks it up after the run.

#include "core/snapshot_journal.h"

#include "core/json.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace thalassix {
namespace {

// A window takes a run's change in right after the run: a few notes are plenty.
constexpr std::size_t kKeptNotes = 16;

struct Note {
    QString path;
    std::uint64_t serial;
    std::shared_ptr<const SnapshotChange> change;
};

struct Journal {
    std::mutex lock;
    std::deque<Note> notes;
};

Journal& journal() {
    static Journal j;
    return j;
}

}  // namespace

void noteDescribedWrite(const QString& path, std::uint64_t serial, SnapshotChange change) {
    if (serial == 0) return;
    auto shared = std::make_shared<const SnapshotChange>(std::move(change));
    Journal& j = journal();
    const std::lock_guard<std::mutex> guard(j.lock);
    j.notes.push_back(Note{path, serial, std::move(shared)});
    while (j.notes.size() > kKeptNotes) j.notes.pop_front();
}

std::optional<SnapshotChange> describedWrites(const QString& path, std::uint64_t since, std::uint64_t until) {
    if (until <= since || until - since > kKeptNotes) return std::nullopt;
    std::vector<std::shared_ptr<const SnapshotChange>> changes(std::size_t(until - since));
    {
        Journal& j = journal();
        const std::lock_guard<std::mutex> guard(j.lock);
        for (const Note& note : j.notes) {
            if (note.serial <= since || note.serial > until) continue;
            // A write of another logbook moved the serial too: this one cannot tell what it was.
            if (note.path != path) return std::nullopt;
            changes[std::size_t(note.serial - since - 1)] = note.change;
        }
    }
    SnapshotChange merged;
    // The place of each part in `merged`, by its list, column and value.
    std::map<std::tuple<std::string, std::string, std::string>, std::size_t> at;
    for (const auto& change : changes) {
        if (!change) return std::nullopt;
        for (const SnapshotChange::Part& part : change->parts) {
            const auto key = std::make_tuple(part.key, part.column, writeJson(part.value));
            const auto found = at.find(key);
            if (found != at.end()) {
                merged.parts[found->second] = part;
            } else {
                at.emplace(key, merged.parts.size());
                merged.parts.push_back(part);
            }
        }
        if (change->settings) merged.settings = change->settings;
    }
    return merged;
}

}  // namespace thalassix
