// The tile image pool: spares kept under a lock, made ahead by one background thread that fills
// each new image once so that all of its pages are in place before the pump draws into it.

#include "layer/tile_image_pool.h"

#include <algorithm>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace vt {

namespace {

constexpr QImage::Format kTileImageFormat = QImage::Format_ARGB32_Premultiplied;

bool isTileImageOfSize(const QImage& image, int size) {
    return !image.isNull() && image.width() == size && image.height() == size && image.format() == kTileImageFormat;
}

}  // namespace

TileImagePool::TileImagePool(std::int64_t spareBytes, int maxSpares, int madeAhead, int maxExpected)
    : spareBytes_(spareBytes), maxSpares_(maxSpares), madeAhead_(madeAhead), maxExpected_(maxExpected) {}

TileImagePool::~TileImagePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& maker : makers_) maker.join();
}

TileImagePool& TileImagePool::shared() {
    static TileImagePool pool(kSpareBytes, kMaxSpares, kMaxSpares);
    return pool;
}

int TileImagePool::spareLimit(int size) const {
    if (size <= 0) return 0;
    const std::int64_t bytes = std::int64_t(size) * size * 4;
    return int(std::clamp<std::int64_t>(spareBytes_ / bytes, 1, std::max(maxSpares_, 1)));
}

int TileImagePool::readyTarget() const {
    if (madeAhead_ <= 0) return 0;
    return std::max(std::min(madeAhead_, spareLimit(size_)), std::min(expected_, maxExpected_));
}

int TileImagePool::keptLimit() const { return std::max(spareLimit(size_), readyTarget()); }

void TileImagePool::setSize(int size, std::deque<QImage>& dropped) {
    if (size == size_) return;
    dropped.swap(spares_);
    size_ = size;
}

QImage TileImagePool::take(int size) {
    collect();
    QImage image;
    std::deque<QImage> dropped;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        setSize(size, dropped);
        // The last one in is the most recently used memory.
        if (!spares_.empty()) {
            image = std::move(spares_.back());
            spares_.pop_back();
        }
        if (expected_ > 0) --expected_;
        more = wantMore();
    }
    if (more) wake_.notify_all();
    dropped.clear();
    if (image.isNull()) image = QImage(size, size, kTileImageFormat);
    return image;
}

bool TileImagePool::wantMore() {
    if (int(spares_.size()) + making_ >= readyTarget()) return false;
    while (int(makers_.size()) < kMakers) makers_.emplace_back([this] { makeAhead(); });
    return true;
}

void TileImagePool::expect(int size, int count) {
    std::deque<QImage> dropped;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        if (count > 0) {
            setSize(size, dropped);
            // Several layers may fill at once.
            expected_ = std::min(expected_ + count, maxExpected_);
        } else {
            expected_ = 0;
        }
        // Spares beyond the usual bound go once nothing more is expected.
        while (int(spares_.size()) > keptLimit()) {
            dropped.push_back(std::move(spares_.front()));
            spares_.pop_front();
        }
        more = wantMore();
    }
    if (more) wake_.notify_all();
}

void TileImagePool::lend(const QImage& image) {
    if (!image.isNull()) lent_.push_back(image);
}

void TileImagePool::giveBack(QImage image) { keepSpare(std::move(image)); }

void TileImagePool::collect() {
    auto back = std::partition(lent_.begin(), lent_.end(), [](const QImage& image) { return !image.isDetached(); });
    std::vector<QImage> returned(std::make_move_iterator(back), std::make_move_iterator(lent_.end()));
    lent_.erase(back, lent_.end());
    for (QImage& image : returned) keepSpare(std::move(image));
}

void TileImagePool::keepSpare(QImage image) {
    std::lock_guard lock(mutex_);
    if (!isTileImageOfSize(image, size_) || int(spares_.size()) >= keptLimit()) return;
    // Only an image that nobody else shares may be drawn into again without being copied.
    if (!image.isDetached()) return;
    spares_.push_back(std::move(image));
}

int TileImagePool::spareCount() const {
    std::lock_guard lock(mutex_);
    return int(spares_.size());
}

int TileImagePool::lentCount() const { return int(lent_.size()); }

void TileImagePool::makeAhead() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "vt-tile-images");
#endif
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const int size = size_;
        if (size <= 0 || int(spares_.size()) + making_ >= readyTarget()) {
            wake_.wait(lock);
            continue;
        }
        ++making_;
        lock.unlock();
        QImage image(size, size, kTileImageFormat);
        // Writing every pixel brings every page of the image in, here rather than in the pump.
        if (!image.isNull()) image.fill(Qt::transparent);
        lock.lock();
        --making_;
        if (image.isNull()) {
            // Out of memory: make no more until asked again.
            wake_.wait(lock);
            continue;
        }
        if (size == size_ && int(spares_.size()) < keptLimit()) {
            spares_.push_back(std::move(image));
        } else {
            lock.unlock();
            image = QImage();
            lock.lock();
        }
    }
}

}  // namespace vt
