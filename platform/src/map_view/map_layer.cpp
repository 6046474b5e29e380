/*
 * Translates Qt's application state into the lifecycle that layers are told, either for a given
 * state or for the one Qt reports now.
 */
#include "map_view/map_layer.h"

#include <QGuiApplication>

namespace platform {

AppLifecycle appLifecycleOf(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationActive:
        return AppLifecycle::Resumed;
    case Qt::ApplicationInactive:
        return AppLifecycle::Inactive;
    case Qt::ApplicationHidden:
        return AppLifecycle::Hidden;
    case Qt::ApplicationSuspended:
        return AppLifecycle::Paused;
    }
    // Reached for a value outside the four cases, which counts as Resumed.
    return AppLifecycle::Resumed;
}

AppLifecycle currentAppLifecycle() { return appLifecycleOf(QGuiApplication::applicationState()); }

MapLayer::MapLayer(QObject* parent) : QObject(parent) {}

MapLayer::~MapLayer() = default;

}  // namespace platform
