/*
 * Runs the native account gateway against a local service and checks the answers, the stored token
 * record, the sign-out marker and the requests sent. The fixture supplies gateway, service, vault
 * and marker. A test queues a prepared answer or a delay for a path, starts a gateway call, and
 * takes its value with runTask or its result code with outcome. A session needs both a usable
 * record in the vault and no marker, so the tests look at the two together. The last two tests
 * need no fixture and cover the gateway without a service and the marker file.
 */
#include "account/account_gateway.h"

#include "gateway_fixture.h"

#include <QFile>

using namespace thalassix;
using thxservice::HttpResponse;
using thxservice::LocalService;
using thxtest::GatewayTest;
using thxtest::outcome;
using thxtest::runTask;

namespace {

// Sixty-four equal characters make a token whose length is right, so tokenOf('g') or tokenOf('A')
// can fail on its alphabet alone.
QString tokenOf(char c) { return QString(64, QLatin1Char(c)); }

// A login answer that passes every check, with room for changes.
Json tokenAnswer(const QString& id, const QString& email) {
    // Each field is valid on its own, so a test that changes one field knows which check refused
    // the answer.
    return Json{{"token_type", "Bearer"},
                {"access_token", tokenOf('a').toStdString()},
                {"refresh_token", tokenOf('b').toStdString()},
                {"refresh_expires_in", 3600},
                {"user", {{"id", id.toStdString()}, {"email", email.toStdString()}}}};
}

TEST_F(GatewayTest, SignInStoresTheAnswerAsReceivedAndRemovesTheMarker) {
    const QString id = service.addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
    // Locked beforehand, so that the unlocked state at the end is the work of the sign-in.
    marker->lock();
    Json answer = service.issueTokens(id);
    // The fraction in 900.0 and the unknown key below would be lost if the answer were reduced to
    // known fields or its numbers rewritten. The text comparison with the vault would then fail.
    answer["expires_in"] = 900.0;
    answer["extra"] = {{"kept", true}};
    // failNext replaces the next answer of a path with the given one, which may also be a success,
    // as here.
    service.failNext(QStringLiteral("/auth/login"), LocalService::json(200, answer));

    const AccountSession session =
        runTask(gateway->signIn(QStringLiteral("  Diver@Example.ORG \t"), QStringLiteral(" pw as typed ")));

    // The e-mail was typed with capitals, spaces and a tab, yet the session holds the plain form
    // in kEmail.
    EXPECT_EQ(session, (AccountSession{QString::fromLatin1(kEmail), id}));
    ASSERT_TRUE(vault->stored().has_value());
    EXPECT_EQ(vault->stored()->toStdString(), writeJson(answer));
    EXPECT_FALSE(marker->isLocked());
    const Json sent = parseJson(service.requests().last().body);
    // The password keeps its outer spaces, unlike the e-mail. As this is the last request, nothing
    // was sent after the login.
    EXPECT_EQ(sent, (Json{{"email", kEmail}, {"password", " pw as typed "}}));
    // load has to build the same session from the stored record that the sign-in returned.
    EXPECT_EQ(runTask(gateway->load()), session);
}

TEST_F(GatewayTest, RefusedSignInChangesNothing) {
    service.addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
    // The third argument marks an account that must change its password before it can sign in.
    service.addAccount(QStringLiteral("new@example.org"), QString::fromLatin1(kPassword), true);
    // With the marker set and the vault empty at the start, a refused sign-in that touched either
    // one shows up below.
    marker->lock();
    struct Case {
        const char* email;
        const char* password;
        const char* code;
    };
    // An unknown e-mail and a wrong password give the same code. The third case has the right
    // password and is still refused.
    const Case cases[] = {
        {kEmail, "wrong password!", "invalid_credentials"},
        {"nobody@example.org", kPassword, "invalid_credentials"},
        {"new@example.org", kPassword, "password_change_required"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(gateway->signIn(QString::fromLatin1(c.email), QString::fromLatin1(c.password))),
                  QString::fromLatin1(c.code));
        EXPECT_FALSE(vault->stored().has_value());
        EXPECT_TRUE(marker->isLocked());
    }
}

TEST_F(GatewayTest, RegistrationAnswersWith200Or201) {
    // Each status registers its own address, because a repeated one would be answered with
    // account_exists.
    for (int status : {201, 200}) {
        service.setRegisterStatus(status);
        const QString email = QStringLiteral("reg%1@example.org").arg(status);
        const AccountSession session =
            runTask(gateway->registerAccount(QStringLiteral(" ") + email.toUpper(), QString::fromLatin1(kPassword)));
        EXPECT_EQ(session.email, email) << status;
        // An account the service does not know becomes an empty id here, which differs from a real
        // one and fails the comparison.
        EXPECT_EQ(session.id, service.accountId(email).value_or(QString())) << status;
        EXPECT_EQ(storedText("access_token").size(), 64);
    }
    // The second round of the loop has registered this address, so it is taken by now.
    EXPECT_EQ(outcome(gateway->registerAccount(QStringLiteral("reg200@example.org"), QString::fromLatin1(kPassword))),
              QStringLiteral("account_exists"));
}

TEST_F(GatewayTest, RegistrationChecksComeBeforeAnyRequest) {
    // The euro sign is one character but three bytes in UTF-8, which separates the limit in
    // characters from the limit in bytes.
    const QString threeBytes = QStringLiteral("€");
    struct Case {
        QString email;
        QString password;
        const char* code;
    };
    // The numbers sit next to the limits. "@example.org" has 12 characters, so 243 more make 255,
    // one above the longest e-mail. Twenty-five euro signs are long enough in characters but take
    // 75 bytes. Eleven emoji are 22 UTF-16 units or 44 bytes, and counting either way would
    // wrongly reach the minimum of twelve.
    const Case cases[] = {
        {QStringLiteral("no-at-sign.example.org"), QString::fromLatin1(kPassword), "invalid_input"},
        {QString(243, QLatin1Char('a')) + QStringLiteral("@example.org"), QString::fromLatin1(kPassword),
         "invalid_input"},
        {QString::fromLatin1(kEmail), QStringLiteral("elevenchars"), "password_too_short"},
        {QString::fromLatin1(kEmail), threeBytes.repeated(25), "password_too_long"},
        // Counted in code points: eleven characters outside the BMP are still too short.
        {QString::fromLatin1(kEmail), QStringLiteral("😀").repeated(11), "password_too_short"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(gateway->registerAccount(c.email, c.password)), QString::fromLatin1(c.code)) << c.code;
        // A password change applies the same checks to its e-mail and to the new password. The
        // current password is valid here, so it cannot be the cause of the code.
        EXPECT_EQ(outcome(gateway->changePassword(c.email, QString::fromLatin1(kPassword), c.password)),
                  QString::fromLatin1(c.code));
    }
    // An empty list shows that the refusals above came from the gateway and not from the service.
    EXPECT_TRUE(service.requests().isEmpty());

    // 254 bytes of e-mail and twelve three-byte characters (36 bytes) pass.
    const QString longest = QString(242, QLatin1Char('a')) + QStringLiteral("@example.org");
    // 242 and 12 characters give exactly 254, so both the e-mail and the twelve-character password
    // sit on their limits.
    EXPECT_EQ(outcome(gateway->registerAccount(longest, threeBytes.repeated(12))), QStringLiteral("ok"));
}

TEST_F(GatewayTest, PasswordChangeSignsInWithTheNewPassword) {
    // This account would be refused by signIn with password_change_required, and the change is its
    // way in.
    const QString id = service.addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), true);
    marker->lock();
    const QString next = QStringLiteral("a brand new passphrase");
    const AccountSession session =
        runTask(gateway->changePassword(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), next));
    EXPECT_EQ(session.id, id);
    EXPECT_FALSE(marker->isLocked());
    // The last request is the change itself, so the session comes from its answer and no separate
    // login follows.
    EXPECT_EQ(parseJson(service.requests().last().body),
              (Json{{"email", kEmail}, {"current_password", kPassword}, {"new_password", next.toStdString()}}));
    // The service must have replaced the password: the old one is refused and the next line signs
    // in with the new one.
    EXPECT_EQ(outcome(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword))),
              QStringLiteral("invalid_credentials"));
    EXPECT_EQ(outcome(gateway->signIn(QString::fromLatin1(kEmail), next)), QStringLiteral("ok"));
}

TEST_F(GatewayTest, TokenAnswersAreCheckedBeforeAnythingIsStored) {
    const QString id = service.addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        const char* expected;
    };
    // The expiry has to be a positive whole number, and digits sent as text are accepted. Tokens
    // must be 64 lower-case hex digits and the type is compared with its case.
    const Case cases[] = {
        {"valid", [](Json&) {}, "ok"},
        {"expiry as text", [](Json& a) { a["refresh_expires_in"] = "3600"; }, "ok"},
        {"token type case", [](Json& a) { a["token_type"] = "bearer"; }, "account_response_invalid"},
        {"upper-case hex", [](Json& a) { a["access_token"] = tokenOf('A').toStdString(); }, "account_response_invalid"},
        {"short refresh token", [](Json& a) { a["refresh_token"] = tokenOf('c').left(63).toStdString(); },
         "account_response_invalid"},
        {"non-hex token", [](Json& a) { a["refresh_token"] = tokenOf('g').toStdString(); }, "account_response_invalid"},
        {"zero expiry", [](Json& a) { a["refresh_expires_in"] = 0; }, "account_response_invalid"},
        {"fractional expiry", [](Json& a) { a["refresh_expires_in"] = 3600.5; }, "account_response_invalid"},
        {"missing expiry", [](Json& a) { a.erase("refresh_expires_in"); }, "account_response_invalid"},
        {"negative expiry", [](Json& a) { a["refresh_expires_in"] = -5; }, "account_response_invalid"},
        {"user without e-mail", [](Json& a) { a["user"].erase("email"); }, "account_response_invalid"},
        {"numeric user id", [](Json& a) { a["user"]["id"] = 7; }, "account_response_invalid"},
    };
    for (const Case& c : cases) {
        // Emptied in each round, because the record stored by an accepted case would otherwise
        // hide what a later one did.
        vault->setStored(std::nullopt);
        Json answer = tokenAnswer(id, QString::fromLatin1(kEmail));
        c.change(answer);
        // The altered answer comes with status 200, so only the check of its content can refuse
        // it.
        service.failNext(QStringLiteral("/auth/login"), LocalService::json(200, answer));
        EXPECT_EQ(outcome(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword))),
                  QString::fromLatin1(c.expected))
            << c.name;
        // A record is stored exactly when the sign-in succeeds. A refused answer leaves nothing
        // behind, not even its valid parts.
        EXPECT_EQ(vault->stored().has_value(), QString::fromLatin1(c.expected) == QLatin1String("ok")) << c.name;
    }
}

TEST_F(GatewayTest, LoadUsesOnlyAUsableRecordWithoutMarker) {
    const Json valid = tokenAnswer(QStringLiteral("id-1"), QString::fromLatin1(kEmail));
    Json noEmail = valid;
    noEmail["user"].erase("email");
    struct Case {
        const char* name;
        // A case gives the stored text and the marker, then whether load finds a session and
        // whether the vault still holds the record afterwards.
        std::optional<QString> record;
        bool locked;
        bool session;
        bool kept;
    };
    // A sound record behind the marker is ignored but stays. A damaged one is removed by load, so
    // the next start finds an empty vault.
    const Case cases[] = {
        {"valid", QString::fromStdString(writeJson(valid)), false, true, true},
        {"valid but signed out", QString::fromStdString(writeJson(valid)), true, false, true},
        {"not JSON", QStringLiteral("{broken"), false, false, false},
        {"not an object", QStringLiteral("[1]"), false, false, false},
        {"user without e-mail", QString::fromStdString(writeJson(noEmail)), false, false, false},
        {"nothing stored", std::nullopt, false, false, false},
    };
    for (const Case& c : cases) {
        vault->setStored(c.record);
        if (c.locked)
            marker->lock();
        else
            marker->unlock();
        const OptionalSession session = runTask(gateway->load());
        // Without a session load still ends normally: a missing or damaged record is an empty
        // answer and not an error.
        EXPECT_EQ(session.has_value(), c.session) << c.name;
        if (session) {
            EXPECT_EQ(*session, (AccountSession{QString::fromLatin1(kEmail), QStringLiteral("id-1")}));
        }
        EXPECT_EQ(vault->stored().has_value(), c.kept) << c.name;
    }
    // A failing store is a failure, not "signed out".
    marker->unlock();
    // The record is valid and the marker is gone, so the failing read is the one thing that can go
    // wrong.
    vault->setStored(QString::fromStdString(writeJson(valid)));
    vault->failReads = true;
    // The first seven characters mark a failure without a code of its own. The message behind them
    // is left out of the comparison.
    EXPECT_EQ(outcome(gateway->load()).left(7), QStringLiteral("<other:"));
}

TEST_F(GatewayTest, RefreshRotatesAndStoresTheTokens) {
    const QString id = service.addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
    Json first = service.issueTokens(id);
    // A field of the login answer alone. It shows later whether the refresh replaced the record or
    // merged into it.
    first["only_in_login"] = 1;
    service.failNext(QStringLiteral("/auth/login"), LocalService::json(200, first));
    runTask(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    // Kept now, because the refresh overwrites the stored token and the test must ask the service
    // about the old one.
    const QString oldRefresh = storedText("refresh_token");

    // Two callers at once share one refresh and one rotation.
    auto a = gateway->refresh();
    // A QCoro task starts when it is called, so this one begins while the first still waits for
    // its answer. Awaiting the first before this line would test two refreshes in a row.
    auto b = gateway->refresh();
    const OptionalSession sa = runTask(std::move(a));
    const OptionalSession sb = runTask(std::move(b));
    EXPECT_EQ(sa, (AccountSession{QString::fromLatin1(kEmail), id}));
    EXPECT_EQ(sb, sa);
    // A second request with the same token would meet one that the first had already used up.
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);
    EXPECT_EQ(service.count(QStringLiteral("/me")), 1);

    const Json record = stored();
    EXPECT_NE(storedText("refresh_token"), oldRefresh);
    EXPECT_FALSE(service.isRefreshTokenLive(oldRefresh));
    EXPECT_TRUE(service.isRefreshTokenLive(storedText("refresh_token")));
    // The user part of the record now comes from the answer of /me.
    EXPECT_EQ(record["user"], (Json{{"id", id.toStdString()}, {"email", kEmail}}));
    EXPECT_FALSE(record.contains("only_in_login"));  // the fresh record is the refresh answer with "/me" over it

    // A later refresh rotates again, with the stored token.
    EXPECT_EQ(runTask(gateway->refresh()), sa);
    // The count includes the shared refresh above, so two means that this call sent one more.
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 2);
}

TEST_F(GatewayTest, RefreshWithoutSessionGivesNone) {
    // The vault is still empty here. The second call below finds a record but is stopped by the
    // marker.
    EXPECT_FALSE(runTask(gateway->refresh()).has_value());
    signedIn();
    marker->lock();
    EXPECT_FALSE(runTask(gateway->refresh()).has_value());
    // Neither call asked the service. signedIn itself adds no request, or this list could not be
    // empty.
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(GatewayTest, RefreshFailuresLockTheAccountOnlyWhenTheServiceRefuses) {
    const QString other = QStringLiteral("0b7e8d52-2f1c-4c39-9a51-6a1c1b2a9e10");
    HttpResponse dropped;
    // The service cuts the connection without an answer, which the gateway reports as
    // network_error.
    dropped.drop = true;
    struct Case {
        const char* name;
        const char* path;
        std::optional<HttpResponse> fault;
        bool otherUser;
        const char* code;
        bool locked;
    };
    // The refusals with 401 and a foreign user lock the account. A lost connection or a rate limit
    // says nothing about the tokens, so those cases leave the session in place.
    const Case cases[] = {
        {"refresh token refused", "/auth/refresh", LocalService::error(401, QStringLiteral("invalid_refresh_token")),
         false, "invalid_refresh_token", true},
        {"me refused", "/me", LocalService::error(401, QStringLiteral("unauthorized")), false, "unauthorized", true},
        {"service unreachable", "/auth/refresh", dropped, false, "network_error", false},
        {"me unreachable", "/me", dropped, false, "network_error", false},
        {"rate limited", "/auth/refresh", LocalService::error(429, QStringLiteral("rate_limited")), false,
         "rate_limited", false},
        // Tokens of another account never stay under this account.
        {"me names another user", "/me", std::nullopt, true, "account_changed", true},
    };
    for (const Case& c : cases) {
        // Marker, vault, queued faults and the user of /me outlive a round, so each is reset
        // before the next case.
        marker->unlock();
        vault->setStored(std::nullopt);
        service.clearFaults();
        service.setMeUser(std::nullopt);
        const QString id =
            service.addAccount(QStringLiteral("%1@example.org").arg(QString::fromLatin1(c.name).replace(' ', '.')),
                               QString::fromLatin1(kPassword));
        // Written straight into the vault, so the refresh is the first request a case sends.
        vault->setStored(QString::fromStdString(writeJson(service.issueTokens(id))));
        const QString before = *vault->stored();

        // Queued five times, so that a repeated request within the same refresh would meet the
        // same fault.
        if (c.fault) service.failNext(QString::fromLatin1(c.path), *c.fault, 5);
        if (c.otherUser) service.setMeUser(Json{{"id", other.toStdString()}, {"email", "other@example.org"}});
        EXPECT_EQ(outcome(gateway->refresh()), QString::fromLatin1(c.code)) << c.name;
        EXPECT_EQ(marker->isLocked(), c.locked) << c.name;
        if (c.locked) {
            // Locking takes both steps: the marker is set and the record is gone, and load agrees
            // that nobody is signed in.
            EXPECT_FALSE(vault->stored().has_value()) << c.name;
            EXPECT_FALSE(runTask(gateway->load()).has_value()) << c.name;
        } else if (QLatin1String(c.path) == QLatin1String("/auth/refresh")) {
            // The fault came before the tokens were exchanged, so the record is untouched. When
            // /me fails the exchange has already happened and the record may differ, which is why
            // that case is not compared.
            EXPECT_EQ(vault->stored(), before) << c.name;
        }
        if (!c.locked) {
            // Nothing was lost: the next refresh succeeds.
            service.clearFaults();
            // After a failed /me the old refresh token is already spent, so success here shows
            // that the new one was kept although the refresh had failed.
            EXPECT_EQ(outcome(gateway->refresh()), QStringLiteral("ok")) << c.name;
        }
    }
}

TEST_F(GatewayTest, SignOutLocksFirstAndTellsTheServiceLast) {
    signedIn();
    // Both values are read before the sign-out, which empties the vault.
    const QString access = storedText("access_token");
    const QString record = *vault->stored();
    runTask(gateway->signOut());
    EXPECT_TRUE(marker->isLocked());
    EXPECT_FALSE(vault->stored().has_value());
    ASSERT_EQ(service.count(QStringLiteral("/auth/logout")), 1);
    // The logout still carries the access token although the record is gone, so the gateway has to
    // hold on to it until the service is told.
    EXPECT_EQ(service.requests().last().header("authorization"), "Bearer " + access.toLatin1());
    EXPECT_EQ(parseJson(service.requests().last().body), Json::object());

    QFile file(marker->filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The content is fixed text, so the file says nothing about who was signed in.
    EXPECT_EQ(file.readAll(), QByteArray("signed_out"));

    // A record that is still there is ignored while the marker exists.
    vault->setStored(record);
    // The marker alone decides. This covers a record that could not be removed, or that came back,
    // after a sign-out.
    EXPECT_FALSE(runTask(gateway->load()).has_value());
    EXPECT_FALSE(runTask(gateway->refresh()).has_value());
    // The next sign-in removes the marker.
    runTask(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    EXPECT_FALSE(marker->isLocked());
    EXPECT_TRUE(runTask(gateway->load()).has_value());
}

TEST_F(GatewayTest, SignOutCompletesLocallyWhateverFails) {
    HttpResponse dropped;
    dropped.drop = true;
    // The service cannot be reached.
    signedIn();
    service.failNext(QStringLiteral("/auth/logout"), dropped, 5);
    // An unreachable service does not turn into a failure, because the local steps are what ends
    // the session on this device.
    EXPECT_EQ(outcome(gateway->signOut()), QStringLiteral("ok"));
    EXPECT_TRUE(marker->isLocked());
    EXPECT_FALSE(vault->stored().has_value());

    // The marker cannot be written, but the record goes: signed out all the same.
    auto blocked = std::make_shared<FileLogoutMarker>(QStringLiteral("windows"),
                                                      [this] { return folder.path() + QStringLiteral("/file/sub"); });
    // A plain file takes the place of the parent folder, so "file/sub" cannot be created and the
    // marker has nowhere to be written.
    QFile blocker(folder.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // This gateway shares the vault and the service with the fixture and differs in its marker.
    auto gatewayWithoutMarker = std::make_unique<NativeAccountGateway>(
        NativeAccountGateway::Parts{vault, blocked, ServiceEndpoint{service.baseUrl()}, {}});
    // The sign-in works although the marker's folder cannot exist, since there is no marker to
    // remove.
    runTask(gatewayWithoutMarker->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    EXPECT_EQ(outcome(gatewayWithoutMarker->signOut()), QStringLiteral("ok"));
    EXPECT_FALSE(vault->stored().has_value());

    // Neither works: the sign-out fails with the marker's failure and the record stays.
    runTask(gatewayWithoutMarker->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    // With the marker blocked as well, nothing can record the sign-out any more.
    vault->failRemovals = true;
    try {
        runTask(gatewayWithoutMarker->signOut());
        // Reached only if no exception was thrown, which would tell the user of a sign-out that
        // did not happen.
        ADD_FAILURE() << "sign-out reported success";
    } catch (const StorageError&) {}
    // The user is still signed in, matching the failure that was reported.
    EXPECT_TRUE(vault->stored().has_value());
}

TEST_F(GatewayTest, SignInWaitsForARunningRefreshAndYieldsToANewerSignIn) {
    signedIn();
    // The delay keeps the refresh running while both sign-ins are started, which is the overlap
    // under test.
    service.delayNext(QStringLiteral("/auth/refresh"), 300);
    auto refresh = gateway->refresh();
    auto first = gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
    auto second = gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
    // The first sign-in was still waiting when the second came, so it gives up with
    // account_changed and sends nothing.
    EXPECT_EQ(outcome(std::move(first)), QStringLiteral("account_changed"));
    EXPECT_EQ(outcome(std::move(second)), QStringLiteral("ok"));
    EXPECT_EQ(outcome(std::move(refresh)), QStringLiteral("ok"));
    // One sign-in was sent, after the refresh had ended.
    QStringList order;
    for (const auto& request : service.requests()) order << request.path;
    // A login sent during the refresh would stand before /me or appear twice in this list.
    EXPECT_EQ(order, (QStringList{"/api/v1/auth/refresh", "/api/v1/me", "/api/v1/auth/login"}));
    // The token left in the vault must be one the service still accepts, whichever call wrote
    // last.
    EXPECT_TRUE(service.isRefreshTokenLive(storedText("refresh_token")));
}

TEST_F(GatewayTest, SignOutDuringARefreshIsNotUndone) {
    signedIn();
    // A refresh makes two requests, and the sign-out is tried during each of them.
    for (const char* slow : {"/auth/refresh", "/me"}) {
        // The previous round ended signed out, so each round needs a new session.
        runTask(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
        // The wait below counts requests of this round, and those of earlier ones would satisfy it
        // too soon.
        service.clearRequests();
        service.delayNext(QString::fromLatin1(slow), 300);
        auto refresh = gateway->refresh();
        // The service has answered (late) before the sign-out begins.
        ASSERT_TRUE(thxtest::waitUntil([&] { return service.count(QString::fromLatin1(slow)) == 1; }));
        runTask(gateway->signOut());
        // The refresh finds the session gone when its answer arrives, and it must drop the tokens
        // instead of storing them.
        EXPECT_EQ(outcome(std::move(refresh)), QStringLiteral("account_changed")) << slow;
        EXPECT_FALSE(vault->stored().has_value()) << slow;
        EXPECT_TRUE(marker->isLocked()) << slow;
    }
}

TEST(UnavailableGateway, HasNoServiceAndTouchesNothing) {
    UnavailableAccountGateway gateway;
    EXPECT_FALSE(runTask(gateway.load()).has_value());
    EXPECT_EQ(outcome(gateway.signIn(QStringLiteral("a@b.de"), QStringLiteral("whatever password"))),
              QStringLiteral("account_unavailable"));
    // With no session to end, signing out succeeds where signing in cannot.
    EXPECT_EQ(outcome(gateway.signOut()), QStringLiteral("ok"));
    // The casts start from the base type, as a caller would hold the gateway. A null result says
    // that registration and sync are not offered.
    AccountGateway* base = &gateway;
    EXPECT_EQ(dynamic_cast<RegistrationAccountGateway*>(base), nullptr);
    EXPECT_EQ(dynamic_cast<SyncAccountGateway*>(base), nullptr);
}

TEST(LogoutMarkerFile, NameContentAndFolderOnDemand) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Two folder levels that do not exist yet, so lock has to create both.
    const QString folder = dir.path() + QStringLiteral("/a/b");
    FileLogoutMarker marker(QStringLiteral("windows"), [folder] { return folder; });
    EXPECT_EQ(marker.filePath(), folder + QStringLiteral("/account-logout-windows.block"));
    EXPECT_FALSE(marker.isLocked());
    marker.unlock();  // nothing to remove is no failure
    marker.lock();
    // Locking twice is allowed and must leave the text once, which the read below compares in
    // full.
    marker.lock();
    QFile file(marker.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("signed_out"));
    EXPECT_TRUE(marker.isLocked());
    marker.unlock();
    EXPECT_FALSE(marker.isLocked());
}

}  // namespace
