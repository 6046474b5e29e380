#pragma once
// A thread that swaps one of the app's folders with a link to a folder outside, and back, in one
// step each time (Linux), for the tests that write into that folder meanwhile.

#ifdef __linux__

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

namespace thxtest {

// How many writes a race test runs at most, and for how long.
inline constexpr int kSwapWrites = 300;
inline constexpr long long kSwapWriteMs = 4000;

// What a folder holds, by name: "" when it is empty.
inline std::string entriesOf(const QString& folder) {
    return QDir(folder)
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
        .join(QStringLiteral(", "))
        .toStdString();
}

// Exchanges `folder` with a link beside it that leads to `outside`, in one step each time, until it
// goes; it leaves the folder in its place.
class LinkSwapper {
public:
    LinkSwapper(const QString& folder, const QString& outside)
        : folder_(QFile::encodeName(folder)), link_(QFile::encodeName(folder + ".swap")) {
        ok_ = QFile::link(outside, folder + ".swap");
        if (ok_)
            thread_ = std::thread([this] {
                while (!stop_)
                    if (exchange()) swapped_ = !swapped_, ++swaps_;
            });
    }
    ~LinkSwapper() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (swapped_) exchange();
        QFile::remove(QFile::decodeName(link_));
    }
    bool ok() const { return ok_; }
    int swaps() const { return swaps_; }

private:
    bool exchange() {
        return ::renameat2(AT_FDCWD, folder_.constData(), AT_FDCWD, link_.constData(), RENAME_EXCHANGE) == 0;
    }
    QByteArray folder_, link_;
    bool ok_ = false;
    bool swapped_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

}  // namespace thxtest

#endif
