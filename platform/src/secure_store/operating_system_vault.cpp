/*
 * Runs each read, write or removal as one keychain job, awaits it and sorts its error: success, a
 * missing entry, no keyring at all, or a real failure, which is thrown as VaultError. The first
 * operation that finds no keyring creates the memory fallback, and later calls go straight to it
 * without trying the keyring again.
 */
#include "secure_store/operating_system_vault.h"

#include <qt6keychain/keychain.h>

#include "async/completion.h"

#include <memory>

namespace platform {

namespace {

// Deferred deletion keeps the job alive until control is back in the event loop, so it can be let
// go while its finished signal is still being delivered.
struct JobDeleter {
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobType>
std::unique_ptr<JobType, JobDeleter> makeJob(const QString& service, const QString& key) {
    std::unique_ptr<JobType, JobDeleter> job(new JobType(service));
    // Jobs delete themselves after finishing by default; here the pointer owns the job, and its
    // error and text are read after that.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);  // the session never goes into a plain settings file
    job->setKey(key);
    return job;
}

// Reports no result: the caller keeps the job alive throughout and then reads its error.
QCoro::Task<void> runJob(QKeychain::Job* job) {
    // Connected before start(): a keyring that is missing may answer at once.
    Completion done;
    QObject::connect(job, &QKeychain::Job::finished, job, [&done] { done.complete(); });
    job->start();
    co_await done;
}

// No keyring service at all, or (before it ever answered) one that cannot be reached:
// without a session bus the Linux backends fail with OtherError.
bool noKeyring(QKeychain::Error error, bool answeredBefore) {
    // OtherError is ambiguous: on a first call it selects the fallback, but after one successful
    // read it counts as a failure and is thrown.
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           (error == QKeychain::OtherError && !answeredBefore);
}

}  // namespace

OperatingSystemVault::OperatingSystemVault(QString entry, QString service)
    : entry_(std::move(entry)), service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> OperatingSystemVault::read() {
    if (fallback_) co_return co_await fallback_->read();
    auto job = makeJob<QKeychain::ReadPasswordJob>(service_, entry_);
    co_await runJob(job.get());
    const auto error = job->error();
    // A missing entry also proves that the keyring works.
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) answered_ = true;
    if (error == QKeychain::NoError) co_return job->textData();
    if (error == QKeychain::EntryNotFound) co_return std::nullopt;
    if (noKeyring(error, answered_)) {
        fallback_ = std::make_shared<MemoryVault>();
        co_return std::nullopt;
    }
    throw VaultError(job->errorString());
}

QCoro::Task<void> OperatingSystemVault::write(QString text) {
    if (fallback_) {
        co_await fallback_->write(std::move(text));
        co_return;
    }
    auto job = makeJob<QKeychain::WritePasswordJob>(service_, entry_);
    // Passes a copy, so the text is still there for the fallback if the job finds no keyring.
    job->setTextData(text);
    co_await runJob(job.get());
    const auto error = job->error();
    if (error == QKeychain::NoError) {
        answered_ = true;
        co_return;
    }
    if (noKeyring(error, answered_)) {
        fallback_ = std::make_shared<MemoryVault>();
        co_await fallback_->write(std::move(text));
        co_return;
    }
    throw VaultError(job->errorString());
}

QCoro::Task<void> OperatingSystemVault::remove() {
    if (fallback_) {
        co_await fallback_->remove();
        co_return;
    }
    auto job = makeJob<QKeychain::DeletePasswordJob>(service_, entry_);
    co_await runJob(job.get());
    const auto error = job->error();
    if (error == QKeychain::NoError || error == QKeychain::EntryNotFound) {
        answered_ = true;
        co_return;
    }
    if (noKeyring(error, answered_)) {
        // The new fallback starts empty, so nothing is left to remove.
        fallback_ = std::make_shared<MemoryVault>();
        co_return;
    }
    throw VaultError(job->errorString());
}

}  // namespace platform
