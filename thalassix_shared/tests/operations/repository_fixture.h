#pragma once
// A logbook file in a temporary folder and the named core operations run on it.

#include "core/errors.h"
#include "operations/repository.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <string>

class RepositoryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath("logbook.sqlite");
    }

    thalassix::Json run(const std::string& op, const thalassix::Json& args = thalassix::Json::object()) {
        return thxtest::runTask(thalassix::repositoryOperation(path_, op, args));
    }

    // The failure's code: a rule code as it is, a format error as "format:<code>",
    // "" when the operation succeeded.
    std::string failure(const std::string& op, const thalassix::Json& args) {
        try {
            run(op, args);
        } catch (const thalassix::DataValidationException& e) {
            return e.code().toStdString();
        } catch (const thalassix::FormatError& e) {
            return "format:" + e.code().toStdString();
        } catch (const std::exception& e) {
            return std::string("other:") + e.what();
        }
        return "";
    }

    QTemporaryDir dir_;
    QString path_;
};
