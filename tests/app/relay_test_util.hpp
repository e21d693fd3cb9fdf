// A fresh preference store and secret store for the relay settings' tests.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "app_test_util.hpp"
#include "prefs/prefs.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::app::test {

struct FreshRelayStores : ::testing::Test {
  void SetUp() override {
    oldPrefs = setPrefs(std::make_shared<Preferences>(dir.path() + "/prefs.json"));
    oldSecrets = Secrets();
    SetSecrets(FileSecretStore(dir.path() + "/secrets.json"));
  }
  void TearDown() override {
    setPrefs(oldPrefs);
    SetSecrets(oldSecrets);
  }
  TempDir dir;
  std::shared_ptr<Preferences> oldPrefs;
  std::shared_ptr<SecretStore> oldSecrets;
};

}  // namespace zorv::app::test
