// What the app's image decodes may take: decodes share one memory budget (one that does not fit
// waits for room, one larger than the whole budget runs alone, a waiting one stops when its screen
// goes), and a decode's bound is its own work, which a core shared with busy threads does not use up.

#include "ui/wallet/decode_limits.h"
#include "ui/wallet/display_check.h"

#include "core/errors.h"
#include "test_support.h"
#include "../busy_core.h"
#include "../wallet/jpeg_photo.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

using namespace thalassix;

namespace {

// The code a decode failed with, empty when it succeeded (its picture then in `image`).
QString decodeOutcome(const QByteArray& bytes, QSize box, const DecodeControl& control, QImage* image = nullptr) {
    try {
        const QImage decoded = decodeBrevetImage(bytes, box, control);
        if (image) *image = decoded;
    } catch (const CodedError& e) {
        return e.code();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Waits (bounded) until `budget` has a request waiting for room.
bool someoneWaits(const DecodeBudget& budget) { return budget.someoneWaits(std::chrono::seconds(30)); }

QByteArray photo() { return jpegphoto::progressivePhoto(1200, 900); }

}  // namespace

// Two large decodes in a budget that holds one and a half of them: the second waits until the
// first gives its room back, and the most ever held is one decode's.
TEST(DecodeBudget, ADecodeThatDoesNotFitWaitsForRoom) {
    const QByteArray bytes = photo();
    const std::uint64_t cost = brevetDecodeBytes(bytes, QSize(300, 0));
    ASSERT_GT(cost, std::uint64_t(1200 * 900 * 3 * 2));  // the coefficients of a progressive decode at least
    DecodeBudget budget(cost * 3 / 2);
    DecodeControl control;
    control.budget = &budget;
    std::optional<DecodeBudget::Reservation> first = budget.reserve(cost);
    QString second = QStringLiteral("not run");
    QImage image;
    std::thread decoding([&] { second = decodeOutcome(bytes, QSize(300, 0), control, &image); });
    ASSERT_TRUE(someoneWaits(budget));
    EXPECT_EQ(budget.held(), cost);
    first.reset();
    decoding.join();
    EXPECT_EQ(second, QString());
    EXPECT_EQ(image.size(), QSize(300, 225));
    EXPECT_EQ(budget.reservations(), 2u);
    EXPECT_EQ(budget.peak(), cost);
    EXPECT_EQ(budget.held(), 0u);

    // Two at once in the same budget, in whatever order they come: never both.
    std::vector<std::thread> both;
    std::atomic<int> shown{0};
    for (int i = 0; i < 2; ++i)
        both.emplace_back([&] { shown += decodeOutcome(bytes, QSize(300, 0), control).isEmpty() ? 1 : 0; });
    for (std::thread& t : both) t.join();
    EXPECT_EQ(shown.load(), 2);
    EXPECT_EQ(budget.peak(), cost);
    EXPECT_EQ(budget.reservations(), 4u);
}

// A decode larger than the whole budget runs once nothing else holds any, alone.
TEST(DecodeBudget, ADecodeLargerThanTheBudgetRunsAlone) {
    const QByteArray bytes = photo();
    const std::uint64_t cost = brevetDecodeBytes(bytes, QSize());
    DecodeBudget budget(cost / 2);
    DecodeControl control;
    control.budget = &budget;
    std::vector<std::thread> decodes;
    std::atomic<int> shown{0};
    for (int i = 0; i < 2; ++i)
        decodes.emplace_back([&] { shown += decodeOutcome(bytes, QSize(), control).isEmpty() ? 1 : 0; });
    for (std::thread& t : decodes) t.join();
    EXPECT_EQ(shown.load(), 2);
    EXPECT_EQ(budget.peak(), cost);
    EXPECT_EQ(budget.held(), 0u);
}

// The screen that asked goes: a decode waiting for room stops, and nothing of the budget is taken.
TEST(DecodeBudget, AWaitingDecodeStopsWhenItsScreenGoes) {
    const QByteArray bytes = photo();
    DecodeBudget budget(std::uint64_t(64) << 20);
    std::optional<DecodeBudget::Reservation> all = budget.reserve(budget.capacity());
    const DecodeCancel cancel = newDecodeCancel();
    DecodeControl control;
    control.budget = &budget;
    control.cancel = cancel.get();
    QString outcome;
    std::thread decoding([&] { outcome = decodeOutcome(bytes, QSize(300, 0), control); });
    ASSERT_TRUE(someoneWaits(budget));
    cancel->store(true);
    decoding.join();
    EXPECT_EQ(outcome, QLatin1String("decode_cancelled"));
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(budget.reservations(), 1u);
    all.reset();
    EXPECT_EQ(budget.held(), 0u);
}

namespace {

QByteArray noisePng(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    std::uint32_t state = 7;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, (state = state * 1664525u + 1013904223u) >> 8);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

// A photograph decoded on a core that seven busy threads share with it takes far longer in wall
// time than its work allows; it is shown all the same, since only its own work counts.
TEST(DecodeWork, ABusyCoreDoesNotCountAgainstTheDecode) {
    const struct {
        const char* name;
        QByteArray bytes;
        QSize shown;
    } rows[] = {{"a progressive CMYK photograph", jpegphoto::progressivePhoto(1600, 1200, true), QSize(600, 450)},
                {"a PNG scan", noisePng(QSize(1200, 900)), QSize(600, 450)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Its own work here and now, on a core of its own.
        const auto started = decodingThreadTime();
        ASSERT_EQ(decodeOutcome(row.bytes, QSize(600, 0), DecodeControl{}), QString());
        const auto own = std::chrono::duration_cast<std::chrono::milliseconds>(decodingThreadTime() - started);
        DecodeControl control;
        control.work = std::max(std::chrono::milliseconds(300), own * 3);
        QImage image;
        QString outcome;
        qint64 wall = 0;
        {
            thxtest::BusyCore core(7);
            ASSERT_TRUE(core.pinned());
            QElapsedTimer clock;
            clock.start();
            outcome = decodeOutcome(row.bytes, QSize(600, 0), control, &image);
            wall = clock.elapsed();
        }
        // What the test stands on: the decode took longer than its work in wall time.
        ASSERT_GT(wall, control.work.count()) << "own work " << own.count() << " ms";
        EXPECT_EQ(outcome, QString());
        EXPECT_EQ(image.size(), row.shown);
    }
}
