#pragma once

// The reference service in one object: its stores and its network services, started in
// order and stopped in reverse order. The executable's main wraps it; tests may too.

#include "server/ServerConfig.h"

#include <memory>

namespace ravix {

class TIndexService;
class TServerStore;
class TSessionService;
class TStateStore;
class TWebApiServer;

// The configured back-end of the state: SQLite in the store file, or Redis.
std::shared_ptr<TStateStore> OpenStateStore(const TServerConfig& config);

class TRavixd {
public:
    explicit TRavixd(TServerConfig config);
    ~TRavixd();
    TRavixd(const TRavixd&) = delete;
    TRavixd& operator=(const TRavixd&) = delete;

    // Opens the store and starts every service; throws (EServerStartup, ESqlite) when one
    // cannot start, leaving none running.
    void Start();
    // Stops the services and joins their threads; idempotent.
    void Stop();

    const TServerConfig& Config() const { return config_; }

private:
    TServerConfig config_;
    std::unique_ptr<TServerStore> store_;
    std::shared_ptr<TStateStore> state_;
    std::unique_ptr<TSessionService> session_;
    std::unique_ptr<TIndexService> index_;
    std::unique_ptr<TWebApiServer> web_;
};

} // namespace ravix
