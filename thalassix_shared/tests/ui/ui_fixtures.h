#pragma once
// Small snapshots and helpers shared by the screen tests.

#include "core/errors.h"
#include "core/json.h"
#include "ui/theme.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QWindow>
#include <QEvent>
#include <QImage>
#include <QProgressBar>
#include <QPromise>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ostream>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace thxtest {

inline thalassix::Json dive(const std::string& id, const std::string& date, const std::string& status,
                            thalassix::Json extra = thalassix::Json::object()) {
    thalassix::Json row{{"id", id},
                        {"created_at", "2024-01-01T00:00:00.000Z"},
                        {"updated_at", "2024-01-01T00:00:00.000Z"},
                        {"revision", 1},
                        {"deleted_at", nullptr},
                        {"title", ""},
                        {"site", ""},
                        {"date", date},
                        {"status", status},
                        {"max_depth_m", nullptr},
                        {"duration_s", nullptr},
                        {"notes", ""}};
    for (auto& [k, v] : extra.items()) row[k] = v;
    return row;
}

inline thalassix::Json snapshot(thalassix::Json dives = thalassix::Json::array()) {
    return thalassix::Json{{"dives", std::move(dives)},
                           {"profiles", thalassix::Json::array()},
                           {"fields", thalassix::Json::array()},
                           {"profile_fields", thalassix::Json::array()},
                           {"equipment", thalassix::Json::array()},
                           {"dive_equipment", thalassix::Json::array()},
                           {"cylinders", thalassix::Json::array()},
                           {"values", thalassix::Json::array()},
                           {"contexts", thalassix::Json::array()},
                           {"settings", thalassix::Json::object()}};
}

// A gate that asynchronous fakes wait on until the test opens it.
class Gate {
public:
    Gate() : promise_(std::make_shared<QPromise<void>>()) { promise_->start(); }
    void open() { promise_->finish(); }
    QCoro::Task<void> wait() const {
        auto promise = promise_;
        co_await promise->future();
    }

private:
    std::shared_ptr<QPromise<void>> promise_;
};

// Saves a picture of the widget into the build folder, for a person to look at.
inline void savePicture(QWidget& widget, const QString& name) {
    const QString folder = QStringLiteral(QT_TESTCASE_BUILDDIR) + QStringLiteral("/screens");
    QDir().mkpath(folder);
    // The layouts first, as the event loop would before the next paint: a text set just now has its room.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    widget.grab().toImage().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Applies the theme of one brightness to the running application (the screen tests' pictures).
inline void useTheme(bool dark) {
    thalassix::loadInterfaceFont();
    thalassix::applyTheme(dark ? platform::Brightness::Dark : platform::Brightness::Light);
}

// The shown widget of the type named `name` under `root`, or null.
template <typename W>
W* shown(const QObject& root, const char* name) {
    for (W* widget : root.findChildren<W*>(QString::fromLatin1(name)))
        if (widget->isVisible()) return widget;
    return nullptr;
}

// Presses Tab (Shift+Tab when `back`) `times` times where the keyboard is, as a user would, and
// answers the names of the widgets that took the keyboard, one per press.
inline QStringList tabWalk(int times, bool back = false) {
    QStringList names;
    for (int i = 0; i < times; ++i) {
        QWidget* from = QApplication::focusWidget();
        if (!from) break;
        QTest::keyClick(from, Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
        const QWidget* to = QApplication::focusWidget();
        names << (to ? to->objectName() : QStringLiteral("(nothing)"));
    }
    return names;
}

// Makes `below` the active window while `dialog` is open over it, as a click on it or the window
// manager would, and waits until that happened and the keyboard is back with the dialog.
inline bool keyboardComesBack(QWidget& below, QWidget& dialog) {
    bool activated = false;
    const auto watch = QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, qGuiApp, [&](QWindow* window) {
        activated = activated || window == below.windowHandle();
    });
    below.activateWindow();
    const bool back =
        waitUntil([&] { return activated && QGuiApplication::focusWindow() == dialog.windowHandle(); }, 10000);
    QObject::disconnect(watch);
    return back;
}

// An editor's save that keeps every payload it was given, in order.
inline std::function<QCoro::Task<void>(thalassix::Json)> recording(std::shared_ptr<std::vector<thalassix::Json>> sent) {
    return [sent](thalassix::Json payload) -> QCoro::Task<void> {
        sent->push_back(payload);
        co_return;
    };
}

// The member names of a JSON object, in their order.
inline std::vector<std::string> keysOf(const thalassix::Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Counts the times a widget appears. Armed before an action, it tells that a screen's progress
// line came up however briefly the work behind it ran.
class ShowCounter : public QObject {
public:
    explicit ShowCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count() const { return count_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) ++count_;
        return false;
    }

private:
    int count_ = 0;
};

// Watches for a change that a dialog's answer starts (on a later turn): armed before the click
// that leads to it, it waits until the page's progress line ("progress") has come up and gone again.
template <typename Page>
struct ProgressChange {
    explicit ProgressChange(Page& page) : page(page), progress(page.template findChild<QProgressBar*>("progress")) {}
    void settle() {
        ASSERT_TRUE(waitUntil([&] { return progress.count() > 0 && !page.busy(); }));
        QApplication::processEvents();
    }
    Page& page;
    ShowCounter progress;
};

}  // namespace thxtest
