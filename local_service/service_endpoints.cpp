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
    // A file that a pushed certification no longer holds is freed, and so is an upload announced for
    // it that it does not hold (its push was held back, or the attachment removed before it went),
    // unless another live record of the account names it.
    sync_.onCertificationStored([this](const std::string& user, const std::string& certificationId,
                                       const std::set<std::string>& dropped, const std::set<std::string>& held) {
        std::set<std::string> unheld = dropped;
        for (const QString& id :
             files_.uploadsFor(QString::fromStdString(user), QString::fromStdString(certificationId)))
            if (!held.count(id.toStdString())) unheld.insert(id.toStdString());
        if (unheld.empty()) return;
        const std::set<std::string> live = sync_.liveAttachments(user);
        for (const std::string& id : unheld)
            if (!live.count(id)) files_.release(QString::fromStdString(user), QString::fromStdString(id));
    });
    releaseUnheldFiles();
}

void ServiceEndpoints::releaseUnheldFiles() {
    service_.write([&] {
        for (const std::string& user : sync_.certificationAccounts()) {
            const QString account = QString::fromStdString(user);
            const std::set<std::string> live = sync_.liveAttachments(user);
            std::set<std::string> unheld = sync_.namedAttachments(user);
            // Uploads announced for a certification whose record is stored and does not hold them.
            for (const auto& [id, certificationId] : files_.uploads(account))
                if (sync_.record(account, "certification", certificationId.toStdString()))
                    unheld.insert(id.toStdString());
            for (const std::string& id : unheld)
                if (!live.count(id)) files_.release(account, QString::fromStdString(id));
        }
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
