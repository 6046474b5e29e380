#include "service_endpoints.h"

#include "core/errors.h"

#include <QDateTime>
#include <QFile>

#include <set>
#include <string>

namespace thxservice {

using thalassix::Json;

namespace {

Json member(const Json& state, const char* key) {
    return state.is_object() && state.contains(key) ? state[key] : Json();
}

}  // namespace

ServiceEndpoints::ServiceEndpoints(LocalService& service)
    : service_(service), sync_(service), files_(service), social_(service), catalog_(service) {
    // A file that a pushed certification lets go of is freed, and so is every upload announced for
    // a certification that the push deleted, unless a live record of the account names it once the
    // whole push is stored. An upload that no record names yet is the app's, for a push to come.
    sync_.onCertificationsStored([this](const std::string& user, const SyncEndpoints::AttachmentChanges& changes) {
        const QString account = QString::fromStdString(user);
        files_.markNamed(account, changes.named);
        std::set<std::string> unheld = changes.letGo;
        for (const std::string& certificationId : changes.deletedNow) {
            // A later operation of the same push may have written it again.
            if (!sync_.certificationDeleted(user, certificationId)) continue;
            for (const QString& id : files_.uploadsFor(account, QString::fromStdString(certificationId)))
                unheld.insert(id.toStdString());
        }
        if (unheld.empty()) return;
        const std::set<std::string> live = sync_.liveAttachments(user);
        for (const std::string& id : unheld)
            if (!live.count(id)) files_.release(account, QString::fromStdString(id));
    });
    releaseUnheldFiles();
    // A long-running service frees the uploads left unnamed for too long without waiting for a start.
    sweep_.setInterval(60 * 60 * 1000);
    QObject::connect(&sweep_, &QTimer::timeout, [this] {
        try {
            files_.releaseUnnamed();
        } catch (const thalassix::StorageError&) {
            // Tried again at the next sweep.
        }
    });
    sweep_.start();
}

void ServiceEndpoints::releaseUnheldFiles() {
    service_.write([&] {
        for (const std::string& user : sync_.certificationAccounts()) {
            const QString account = QString::fromStdString(user);
            const std::set<std::string> live = sync_.liveAttachments(user);
            // What a record names and no live one holds, a record has let go of.
            std::set<std::string> unheld = sync_.namedAttachments(user);
            files_.markNamed(account, unheld);
            // Uploads announced for a certification whose record is deleted.
            const std::set<std::string> deleted = sync_.deletedCertifications(user);
            for (const auto& [id, certificationId] : files_.uploads(account))
                if (deleted.count(certificationId.toStdString())) unheld.insert(id.toStdString());
            for (const std::string& id : unheld)
                if (!live.count(id)) files_.release(account, QString::fromStdString(id));
        }
        files_.releaseUnnamed();
    });
}

bool ServiceEndpoints::loadState(const Json& state) {
    if (!state.is_object()) return false;
    try {
        service_.write([&] {
            service_.loadState(member(state, "accounts"));
            sync_.loadState(member(state, "sync"));
            files_.loadState(member(state, "wallet_files"));
            social_.loadState(member(state, "social"));
            releaseUnheldFiles();
        });
    } catch (const thalassix::StorageError&) {
        throw;
    } catch (...) {
        return false;
    }
    return true;
}

std::optional<QString> ServiceEndpoints::takeOver(const QString& path) {
    QFile stored(path);
    if (!stored.exists()) return std::nullopt;
    thalassix::sql::Database& db = service_.database();
    db.exec("CREATE TABLE IF NOT EXISTS service_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)");
    const bool done = !db.scalar("SELECT 1 FROM service_meta WHERE name = 'json_state_taken_over'").is_null();
    if (!done) {
        // A state that cannot be read is left alone rather than taken over half.
        if (!stored.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read %1").arg(path);
        Json state;
        try {
            // Deeper than any request: the records sit a few levels below the top.
            state = thalassix::parseJson(stored.readAll(), thalassix::kJsonMaxDepth + 16);
        } catch (...) {}
        stored.close();
        // One transaction, marked as done within it; taking the same file over again (after a kill
        // before the mark) writes the same rows.
        struct NotTaken {};
        try {
            service_.write([&] {
                if (!loadState(state)) throw NotTaken{};
                db.execute("INSERT INTO service_meta (name, value) VALUES ('json_state_taken_over', ?)",
                           Json::array({QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()}));
            });
        } catch (const NotTaken&) {
            return QStringLiteral("%1 is not a state file of this service").arg(path);
        }
    }
    // The file goes only once what was taken from it is on disk.
    if (!service_.syncNow()) return QStringLiteral("cannot sync the state taken over from %1").arg(path);
    const QString migrated = path + QStringLiteral(".migrated");
    QFile::remove(migrated);
    if (!QFile::rename(path, migrated)) return QStringLiteral("cannot rename %1").arg(path);
    return std::nullopt;
}

}  // namespace thxservice
