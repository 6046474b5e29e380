#pragma once
// The included region package as the tests use it: its five files from the app's assets,
// small edits of them, and a temporary packages folder.

#include "../rule_code.h"
#include "core/json.h"
#include "map/region.h"
#include "map/region_package.h"
#include "map/region_package_manager.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace thxmap {

using thalassix::Json;
using thxtest::codeOf;
using thxtest::runTask;

// The five files of the included copy by name.
inline QMap<QString, QByteArray> bundledFiles(
    const thalassix::MapPackageSpec& spec = thalassix::builtinMapPackageSpec()) {
    QMap<QString, QByteArray> files;
    for (const auto& file : spec.files)
        files.insert(file.name, runTask(thalassix::MapPackageManager::loadBundledAsset(
                                    QStringLiteral("assets/map_packages/") + spec.id + QLatin1Char('/') + file.name)));
    return files;
}

inline Json jsonOf(const QByteArray& bytes) { return thalassix::parseJson(bytes); }
inline QByteArray bytesOf(const Json& value) { return QByteArray::fromStdString(thalassix::writeJson(value)); }

// The package ZIP that the web host serves.
inline QByteArray bundledZip() {
    QFile file(QStringLiteral(THX_REGION_PACKAGE_DIR "/") + thalassix::builtinMapPackageSpec().id +
               QStringLiteral(".zip"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// The code of a coded failure of an awaited task, "" on success, "<format>" for a format
// error, "<other>" for anything else.
template <typename T>
std::string taskCode(QCoro::Task<T> task) {
    try {
        runTask(std::move(task), 30000);
    } catch (const thalassix::CodedError& e) {
        return e.code().toStdString();
    } catch (const thalassix::FormatError&) {
        return "<format>";
    } catch (...) {
        return "<other>";
    }
    return "";
}

inline std::unique_ptr<thalassix::MapRegion> openRegion(QMap<QString, QByteArray> files) {
    return runTask(thalassix::MapRegion::fromVerified(std::move(files)), 30000);
}

}  // namespace thxmap
