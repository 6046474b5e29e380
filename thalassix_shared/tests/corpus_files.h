#pragma once
// The inputs a fuzz corpus keeps, replayed one by one in a test.

#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace thxtest {

// Calls `replay(name, data, size)` for every file of the folder `path`, in name order; a folder
// without files or a file that does not open fails the test.
template <typename F>
void forEachCorpusInput(const QString& path, F&& replay) {
    const QDir corpus(path);
    const QStringList files = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << corpus.path().toStdString();
    for (const QString& name : files) {
        QFile file(corpus.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = file.readAll();
        replay(name, reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
    }
}

}  // namespace thxtest
