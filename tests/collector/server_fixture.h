// A fixture for tests that drive the whole collector on loopback: its data
// folder is a fresh temporary one, its store SQLite in that folder unless a
// test names another database, and its listener runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app.h"
#include "ingest/pipeline.h"

namespace collector::test {

class ServerFixture : public ::testing::Test {
 protected:
  // FOLDER_PREFIX names the temporary folder (/tmp/FOLDER_PREFIX-XXXXXX).
  explicit ServerFixture(std::string folderPrefix) : folderPrefix_(std::move(folderPrefix)) {}

  std::filesystem::path dir_;
  std::string database_;
  Settings settings_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<App> app_;
  Server* server_ = nullptr;  // the app's listener
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const netcheck::CarrierPrefixes> prefixes_;

  // Plain HTTP on 127.0.0.1, a free port, no rate limit.
  void SetUp() override {
    std::string templ = "/tmp/" + folderPrefix_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    settings_.listenAddress = "127.0.0.1";
    settings_.port = 0;
    settings_.plainHttp = true;
    settings_.dataDir = dir_.string();
    settings_.ratePerSecond = 0;
    database_ = (dir_ / "reports.db").string();
  }

  void TearDown() override {
    stopServer();
    std::filesystem::remove_all(dir_);
  }

  void startServer(const std::optional<TlsFiles>& tls = std::nullopt) {
    store_ = openReportStore(StoreSettings{database_, settings_.groupCommit, 256}, ReportPipeline(prefixes_));
    app_ = std::make_unique<App>(settings_, *store_, tls, prefixes_);
    server_ = &app_->server();
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }

  void stopServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    // The store reports commits into the app's metrics: it closes first.
    if (store_) store_->close();
    server_ = nullptr;
    app_.reset();
    store_.reset();
  }

 private:
  std::string folderPrefix_;
};

}  // namespace collector::test
