/*
 * Shares one image among several handles and frees its pixels with the last share. Render counts
 * the undisposed handles in `live`; the shared pointers only keep the structs themselves alive.
 * Copies of an ImageHandle point to one Handle, while clone() makes another Handle on the same
 * Render.
 */
#include "results/image_handle.h"

#include <utility>

namespace vt {

struct ImageHandle::Render {
    QImage image;
    int width = 0;
    int height = 0;
    int live = 0;
};

struct ImageHandle::Handle {
    explicit Handle(std::shared_ptr<Render> render, bool disposed) : render(std::move(render)), disposed(disposed) {
        if (!disposed) ++this->render->live;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { release(); }

    // The flag makes an explicit dispose followed by the destructor take off one share, not two.
    void release() {
        if (disposed) return;
        disposed = true;
        if (--render->live == 0) render->image = QImage();
    }

    std::shared_ptr<Render> render;
    bool disposed;
};

ImageHandle::ImageHandle(QImage image) {
    auto render = std::make_shared<Render>();
    // The size is read before the move below empties `image`.
    render->width = image.width();
    render->height = image.height();
    render->image = std::move(image);
    handle_ = std::make_shared<Handle>(std::move(render), false);
}

ImageHandle::ImageHandle(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

ImageHandle ImageHandle::clone() const {
    // Cloning a disposed handle adds no share, so `live` cannot rise again once the pixels are
    // gone.
    return ImageHandle(std::make_shared<Handle>(handle_->render, handle_->disposed));
}

void ImageHandle::dispose() const { handle_->release(); }

bool ImageHandle::isDisposed() const { return handle_->disposed; }

bool ImageHandle::isCloneOf(const ImageHandle& other) const { return handle_->render == other.handle_->render; }

int ImageHandle::width() const { return handle_->render->width; }

int ImageHandle::height() const { return handle_->render->height; }

const QImage& ImageHandle::image() const {
    static const QImage none;
    return handle_->disposed ? none : handle_->render->image;
}

int ImageHandle::liveHandles() const { return handle_->render->live; }

}  // namespace vt
