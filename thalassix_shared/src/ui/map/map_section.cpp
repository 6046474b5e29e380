// The map section of the home screen: one DiveMapPage per home screen, handed the current
// logbook, owner, edit right, language, map operation and map refresh token on every rebuild.

#include "ui/map/map_section.h"

#include "ui/map/map_page.h"
#include "ui/shell/home_screen.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace thalassix {

namespace {

DiveMapInputs inputsOf(HomeScreen& home) {
    const HomeContext& context = home.context();
    DiveMapInputs inputs;
    inputs.dbPath = context.path;
    inputs.packagesDir = QFileInfo(context.path).absoluteDir().filePath(QStringLiteral("map-packages"));
    if (context.binding.is_object() && context.binding.contains("owner_id") && context.binding["owner_id"].is_string())
        inputs.ownerId = QString::fromStdString(context.binding["owner_id"].get<std::string>());
    inputs.canEdit = !inputs.ownerId.isEmpty() && context.session && context.session->id == inputs.ownerId;
    inputs.german = context.strings.german();
    const QPointer<HomeScreen> shell(&home);
    inputs.onPlan = [shell](Json place) {
        if (shell) shell->editDive(std::nullopt, true, std::move(place));
    };
    inputs.onOpenDive = [shell](QString diveId) {
        if (!shell) return;
        const Json& data = shell->context().data;
        if (!data.is_object() || !data.contains("dives") || !data["dives"].is_array()) return;
        for (const Json& dive : data["dives"]) {
            if (dive.is_object() && dive.value("id", std::string()) == diveId.toStdString()) {
                if (shell->observations) shell->observations(*shell, dive);
                return;
            }
        }
    };
    inputs.mapOperation = context.mapOperation;
    if (context.syncStatus.is_object() && context.syncStatus.contains("map_refresh") &&
        !context.syncStatus["map_refresh"].is_null()) {
        const Json& token = context.syncStatus["map_refresh"];
        inputs.mapRefresh = token.is_string() ? token.get<std::string>() : writeJson(token);
    }
    return inputs;
}

}  // namespace

void installMapSection(HomeScreen& home) {
    auto page = std::make_shared<QPointer<DiveMapPage>>();
    home.setSectionPage(Section::Map, [page](HomeScreen& shell) -> QWidget* {
        if (*page) {
            (*page)->setInputs(inputsOf(shell));
        } else {
            *page = new DiveMapPage(inputsOf(shell));
        }
        return *page;
    });
}

}  // namespace thalassix
