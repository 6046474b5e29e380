// Shelf packing of glyph cells into atlas pages, whole-page eviction, and the rasterising of pages.

#include "labels/glyph_atlas.h"

#include <QHash>
#include <QPainter>

#include <algorithm>

namespace vt {

namespace {

// The bounds of the pixels of `area` that are not fully transparent.
QRect inkWithin(const QImage& image, const QRect& area) {
    const QRect within = area & image.rect();
    // The start values lie outside the area on the far sides, so the first inked row sets both;
    // top stays -1 until then.
    int left = within.right() + 1, right = within.left() - 1, top = -1, bottom = -1;
    for (int y = within.top(); y <= within.bottom(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int first = within.left();
        while (first <= within.right() && row[first] == 0) ++first;
        if (first > within.right()) continue;
        // This scan needs no bound, because the row is known to hold a pixel that is not 0. In the
        // premultiplied format a fully transparent pixel is 0 as a whole.
        int last = within.right();
        while (row[last] == 0) --last;
        left = std::min(left, first);
        right = std::max(right, last);
        if (top < 0) top = y;
        bottom = y;
    }
    if (top < 0) return {};
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace

// A glyphHash that is set must equal qHash(glyph). Equality ignores that field, so two equal keys
// with different values would land in different buckets.
std::size_t GlyphCellKeyHash::operator()(const GlyphCellKey& key) const noexcept {
    const std::size_t glyph = key.glyphHash != 0 ? key.glyphHash : qHash(key.glyph);
    return glyph ^ (std::size_t(key.scale64) * 1000003u) ^ (key.halo ? 0x9e3779b9u : 0u);
}

std::optional<GlyphAtlasCell> GlyphAtlas::lookup(const GlyphCellKey& key) {
    const auto it = cells_.find(key);
    if (it == cells_.end()) return std::nullopt;
    pages_[std::size_t(it->second.page)].lastUsedFrame = frame_;
    return it->second;
}

// A hit returns the existing cell and ignores w, h and draw. Otherwise the pages are tried in
// order, then a new page is added, then the page unused for longest is emptied. The size check at
// the start means that a new or emptied page can take the cell.
std::optional<GlyphAtlasCell> GlyphAtlas::reserve(const GlyphCellKey& key, int w, int h, Draw draw) {
    if (auto hit = lookup(key)) return hit;
    if (w < 0 || h < 0 || w + 2 > kPageSize || h + 2 > kPageSize) return std::nullopt;
    for (int page = 0; page < int(pages_.size()); ++page) {
        if (auto cell = place(page, key, w, h, draw)) return cell;
    }
    if (int(pages_.size()) < kMaxPages) {
        pages_.emplace_back();
        return place(int(pages_.size()) - 1, key, w, h, draw);
    }
    int victim = -1;
    for (int page = 0; page < int(pages_.size()); ++page) {
        const Page& p = pages_[std::size_t(page)];
        if (p.lastUsedFrame == frame_) continue;
        if (victim < 0 || p.lastUsedFrame < pages_[std::size_t(victim)].lastUsedFrame) victim = page;
    }
    if (victim < 0) return std::nullopt;
    evict(victim);
    return place(victim, key, w, h, draw);
}

// The draw is taken by reference and moved only on success, so reserve() can offer it to the next
// page after a failure.
std::optional<GlyphAtlasCell> GlyphAtlas::place(int page, const GlyphCellKey& key, int w, int h, Draw& draw) {
    Page& p = pages_[std::size_t(page)];
    const int outerW = w + 2, outerH = h + 2;
    // A cell that would cross the right edge opens a new shelf: with cursorX at 1000 and w = 30,
    // 1000 + 32 exceeds 1024. The shelf stays open even if the cell then proves too tall for the
    // page.
    if (p.cursorX + outerW > kPageSize) {
        p.shelfTop += p.shelfHeight;
        p.cursorX = 0;
        p.shelfHeight = 0;
    }
    if (p.shelfTop + outerH > kPageSize) return std::nullopt;
    const GlyphAtlasCell cell{page, QRect(p.cursorX + 1, p.shelfTop + 1, w, h), int(p.keys.size())};
    p.cursorX += outerW;
    p.shelfHeight = std::max(p.shelfHeight, outerH);
    p.keys.push_back(key);
    p.inks.emplace_back();
    p.pendingDraws.push_back(Page::Pending{cell.rect, cell.slot, std::move(draw)});
    p.lastUsedFrame = frame_;
    cells_[key] = cell;
    return cell;
}

void GlyphAtlas::evict(int page) {
    // The keys go first, since entries left in cells_ would point into a page that is about to be
    // refilled from slot 0.
    for (const GlyphCellKey& key : pages_[std::size_t(page)].keys) cells_.erase(key);
    pages_[std::size_t(page)] = Page{};
}

void GlyphAtlas::flush() {
    for (Page& p : pages_) {
        if (p.pendingDraws.empty()) continue;
        // The image is only as tall as the shelves in use, so it grows as shelves are added, and
        // the old pixels are copied to the same place.
        const int height = std::min(p.shelfTop + p.shelfHeight, kPageSize);
        QImage next(kPageSize, std::max(height, 1), QImage::Format_ARGB32_Premultiplied);
        next.fill(Qt::transparent);
        {
            QPainter painter(&next);
            if (!p.image.isNull()) painter.drawImage(QPoint(0, 0), p.image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setRenderHint(QPainter::TextAntialiasing);
            for (Page::Pending& pending : p.pendingDraws) {
                painter.save();
                painter.translate(pending.rect.topLeft());
                pending.draw(painter);
                painter.restore();
            }
        }
        // The ink is measured after the painter's scope has closed, so that painting on the image
        // has ended before its pixels are read. Only new cells need it.
        for (const Page::Pending& pending : p.pendingDraws) {
            p.inks[std::size_t(pending.slot)] = inkWithin(next, pending.rect);
        }
        p.pendingDraws.clear();
        p.image = std::move(next);
        p.pixmap = QPixmap::fromImage(p.image, Qt::NoFormatConversion);
    }
}

QRect GlyphAtlas::ink(const GlyphAtlasCell& cell) const {
    if (cell.page < 0 || cell.page >= int(pages_.size())) return {};
    const Page& p = pages_[std::size_t(cell.page)];
    if (cell.slot < 0 || cell.slot >= int(p.inks.size())) return {};
    return p.inks[std::size_t(cell.slot)];
}

void GlyphAtlas::clear() {
    pages_.clear();
    cells_.clear();
}

}  // namespace vt
