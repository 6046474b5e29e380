#pragma once
// A genuine logbook of an account whose full backup is about a given size: dives, certificate scans
// (noise, which does not compress) and equipment notes for the rest.

#include "bench_logbook.h"

#include "core/sqlite.h"
#include "core/store.h"
#include "operations/app_backup.h"
#include "wallet/brevet_store.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <cmath>
#include <random>
#include <string>

namespace thalassix::bench {

inline const std::string kOwner = "6b1a3f0e-2c4d-4e5f-8a9b-0c1d2e3f4a5b";

inline void stamp(const QString& path) {
    sql::Database db(path);
    db.exec(
        "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL "
        "UNIQUE)");
    db.execute("INSERT OR REPLACE INTO local_identity VALUES(1,?)", Json::array({kOwner}));
}

// A PNG of noise, about `bytes` long (noise does not compress).
inline QByteArray noisePng(std::size_t bytes, unsigned seed) {
    const int side = int(std::sqrt(double(bytes) / 3.0));
    QImage image(side, side, QImage::Format_RGB888);
    std::mt19937 random(seed);
    for (int y = 0; y < side; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < side * 3; ++x) line[x] = uchar(random());
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 0);
    return png;
}

// The logbook "genuine.sqlite" in `folder` (its attachments beside it) whose full backup is about
// `size` bytes; answers its path.
inline QString genuineLogbook(const QString& folder, std::size_t size) {
    Logbook lb;
    const bool large = size > 100u << 20;
    fillLogbook(lb, large ? 25000 : 5000);
    const QString path = QDir(folder).filePath("genuine.sqlite");
    QFile::remove(path);
    QFile::copy(lb.path, path);
    stamp(path);
    DiveStore store = DiveStore::open(path);
    {
        BrevetStore wallet(store.db(), QDir(folder).filePath("attachments"), kOwner);
        const std::string card = wallet.saveCertificate(Json{{"organization", "PADI"}, {"title", "Open Water"}});
        const int scans = large ? 6 : 1;
        for (int i = 0; i < scans; ++i) {
            const std::string second =
                wallet.saveCertificate(Json{{"organization", "SSI"}, {"title", "Scan " + std::to_string(i)}});
            wallet.addAttachment(noisePng(large ? 10u << 20 : 8u << 20, unsigned(i) + 1), i == 0 ? card : second,
                                 "scan.png", "front");
        }
    }
    store.saveEquipment(Json{{"name", "Drysuit"}, {"category", "suit"}});
    const std::size_t bare = AppBackup(store, path).exportBackup().size();
    if (bare + 1000 < size)
        store.db().execute("UPDATE equipment SET notes=?", Json::array({std::string(size - bare - 1000, 'n')}));
    return path;
}

}  // namespace thalassix::bench
