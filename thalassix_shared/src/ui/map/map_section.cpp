// The map section of the home screen: one DiveMapPage per home screen, handed the current
// logbook, owner, edit right, language, map operation and map refresh token on every rebuild;
// and the dive's observations editor, opened from the logbook's dive menu and from the map page,
// after whose save the map page reads its data again.

#include "ui/map/map_section.h"
#include "ui/shell/dialog_barrier.h"

#include "ui/map/map_dialog.h"
#include "ui/map/map_page.h"
#include "ui/map/observations_editor.h"
#include "ui/shell/home_screen.h"
#include "ui/social/buddy_picker.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <optional>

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
        for (const Json& dive : shell->context().data.rows("dives")) {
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

using PageHolder = std::shared_ptr<QPointer<DiveMapPage>>;
using MapOperation = std::function<QCoro::Task<Json>(std::string op, Json args)>;
using EditorHolder = std::shared_ptr<QPointer<DiveObservationsEditor>>;

// The steps below take everything as parameters: a coroutine's frame keeps them alive while it
// waits, a lambda's captures would go with the editor's inputs.

QCoro::Task<Json> runRemembering(MapOperation operation, std::shared_ptr<std::optional<Json>> base, std::string op,
                                 Json args) {
    if (op == "save_details" && *base) args["_expected_base"] = **base;
    auto running = operation(op, std::move(args));
    Json answer = co_await running;
    if (op == "dive_details" && answer.is_object() && answer.contains("_expected_base"))
        *base = answer["_expected_base"];
    co_return answer;
}

// The editor's map operation: a save carries the expected base of the latest details read in
// this opening of the editor, also when the editor read them again in between.
MapOperation rememberingBase(MapOperation operation) {
    auto base = std::make_shared<std::optional<Json>>();
    return [operation, base](std::string op, Json args) {
        return runRemembering(operation, base, std::move(op), std::move(args));
    };
}

QCoro::Task<std::optional<Json>> pickConfirmedBuddy(EditorHolder holder, std::shared_ptr<SocialClient> social,
                                                    bool german) {
    const QPointer<DiveObservationsEditor> editor = *holder;
    if (!editor) co_return std::nullopt;
    auto* picker = new ConfirmedBuddyPicker(std::move(social), german, editor);
    const QPointer<ConfirmedBuddyPicker> guard(picker);
    auto waiting = dialogFinished(picker);
    openClosingBeside(picker);
    const int result = co_await waiting;
    const std::optional<Json> answer = guard && result == QDialog::Accepted ? guard->answer() : std::nullopt;
    if (guard) guard->deleteLater();
    co_return answer;
}

QCoro::Task<void> openObservations(QPointer<HomeScreen> home, Json dive, PageHolder page) {
    if (!home) co_return;
    const DiveMapInputs map = inputsOf(*home);
    if (map.ownerId.isEmpty()) {
        home->message(home->s()["account_assignment_required"]);
        co_return;
    }
    const std::shared_ptr<SocialClient> social = home->context().social;
    // The pickers open over the editor, which exists only once its inputs are made.
    auto editorHolder = std::make_shared<QPointer<DiveObservationsEditor>>();

    DiveObservationsInputs inputs;
    inputs.dbPath = map.dbPath;
    inputs.ownerId = map.ownerId;
    inputs.diveId = toQString(dive.value("id", std::string()));
    inputs.packagesDir = map.packagesDir;
    inputs.canEdit = map.canEdit;
    inputs.german = map.german;
    inputs.mapOperation = rememberingBase(map.mapOperation);
    const bool german = map.german;
    // No site chooser here: sites are chosen in the map's own editor. The buddy picker needs the
    // buddies client.
    if (social)
        inputs.chooseConfirmedBuddy = [editorHolder, social, german] {
            return pickConfirmedBuddy(editorHolder, social, german);
        };

    auto* editor = new DiveObservationsEditor(std::move(inputs), home);
    *editorHolder = editor;
    const QPointer<DiveObservationsEditor> guard(editor);
    auto waiting = dialogFinished(editor);
    openClosingBeside(editor);
    const int result = co_await waiting;
    const bool saved = guard && guard->saved();
    if (guard) guard->deleteLater();
    // The map page shows what was just saved (its life list, its visits).
    if (saved && result == QDialog::Accepted && *page) (*page)->load();
}

}  // namespace

void installMapSection(HomeScreen& home) {
    auto page = std::make_shared<QPointer<DiveMapPage>>();
    home.observations = [page](HomeScreen& shell, const Json& dive) {
        openObservations(QPointer<HomeScreen>(&shell), dive, page);
    };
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
