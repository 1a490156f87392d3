#include "tools/socsim/BootRun.h"

#include "sim/EmulatedEngine.h"
#include "sim/HostEngine.h"
#include "sim/Report.h"

namespace socsim {

std::unique_ptr<BootSession> BootPlatform(const std::string& path, const std::string& engine) {
    auto s = std::make_unique<BootSession>();
    try {
        const std::string text =
            path.empty() ? sim::DefaultPlatformText() : sim::ReadPlatformFile(path);
        const std::string name = path.empty() ? "default platform (built in)" : path;
        s->document =
            sim::ConfigDocument::Parse(text, path.empty() ? "platforms/default.toml" : path);
        s->board = sim::BuildBoard(*s->document, name);
    } catch (const sim::ConfigError& e) {
        throw BootInputError(e.what());
    } catch (const std::exception& e) {
        // A board the simulator cannot build from this file; nothing has run.
        throw BootInputError((path.empty() ? std::string("default platform") : path) +
                             ": the platform cannot be built: " + e.what());
    }
    if (engine == "emulated") {
        s->engine = std::make_unique<sim::EmulatedEngine>();
    } else if (engine == "host") {
        s->engine = std::make_unique<sim::HostEngine>();
    } else {
        throw BootInputError("engine '" + engine + "': expected host or emulated");
    }
    s->outcome = sim::RunBoot(s->board, *s->engine);
    return s;
}

sim::BootRecord RecordOfBoot(BootSession& session) {
    return sim::BuildRecord(session.board, *session.engine, session.outcome);
}

} // namespace socsim
