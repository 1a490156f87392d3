#include "tools/socsim/BootRun.h"

#include "sim/EmulatedEngine.h"
#include "sim/HostEngine.h"
#include "sim/Report.h"

#include <cstdio>

namespace socsim {

std::unique_ptr<BootSession> PrepareBoot(const std::string& path, const std::string& engine,
                                         const std::string& image) {
    auto s = std::make_unique<BootSession>();
    try {
        const std::string text =
            path.empty() ? sim::DefaultPlatformText() : sim::ReadPlatformFile(path);
        const std::string name = path.empty() ? "default platform (built in)" : path;
        s->document =
            sim::ConfigDocument::Parse(text, path.empty() ? "platforms/default.toml" : path);
        s->board = sim::BuildBoard(*s->document, name);
        for (const std::string& w : s->document->warnings()) {
            std::fprintf(stderr, "socsim: warning: %s\n", w.c_str());
        }
    } catch (const sim::ConfigError& e) {
        throw BootInputError(e.what());
    } catch (const std::exception& e) {
        // A board the simulator cannot build from this file; nothing has run.
        throw BootInputError((path.empty() ? std::string("default platform") : path) +
                             ": the platform cannot be built: " + e.what());
    }
    if (engine == "emulated" && !image.empty()) {
        try {
            s->engine = std::make_unique<sim::EmulatedEngine>(image);
        } catch (const std::exception& e) {
            throw BootInputError("--image " + image + ": " + e.what());
        }
    } else if (engine == "emulated") {
        try {
            s->engine = std::make_unique<sim::EmulatedEngine>();
        } catch (const std::exception& e) {
            // A missing or malformed image: nothing has run.
            throw BootInputError("the emulated engine: " + std::string(e.what()));
        }
    } else if (!image.empty()) {
        throw BootInputError("--image " + image + ": an image runs on the emulated engine only");
    } else if (engine == "host") {
        s->engine = std::make_unique<sim::HostEngine>();
    } else {
        throw BootInputError("engine '" + engine + "': expected host or emulated");
    }
    return s;
}

void RunPreparedBoot(BootSession& session) {
    session.outcome = sim::RunBoot(session.board, *session.engine);
}

std::unique_ptr<BootSession> BootPlatform(const std::string& path, const std::string& engine,
                                          const std::string& image) {
    std::unique_ptr<BootSession> s = PrepareBoot(path, engine, image);
    RunPreparedBoot(*s);
    return s;
}

nlohmann::json TraceJson(const sim::Trace& trace) {
    nlohmann::json out = nlohmann::json::array();
    for (auto& e : trace.entries) {
        out.push_back(sim::TraceEntryJson(e));
    }
    return out;
}

nlohmann::json FullJsonReport(BootSession& session) {
    nlohmann::json j = sim::JsonReport(session.board, *session.engine, session.outcome);
    j["trace"] = TraceJson(session.board.platform->trace);
    return j;
}

BootReportAndView ViewOfBoot(BootSession& session) {
    BootReportAndView out;
    out.report = sim::JsonReport(session.board, *session.engine, session.outcome);
    out.view = ReadBootView(out.report);
    out.view.hasTrace = true;
    for (auto& e : session.board.platform->trace.entries) {
        if (e.kind == sim::AccessKind::Service || e.kind == sim::AccessKind::Marker) {
            continue;
        }
        const std::string kind = sim::AccessKindName(e.kind);
        AccessView a{kind,
                     e.width,
                     e.address,
                     e.value,
                     e.timeNs,
                     e.LastTimeNs(),
                     e.count,
                     AccessTrack(kind, e.device),
                     e.registerName.empty() ? e.note : e.registerName};
        a.pauses = e.Pauses();
        a.lastValue = e.LastValue();
        a.eachReadChanges = e.fold == sim::Fold::PausedChanging;
        AddAccess(out.view, std::move(a));
    }
    return out;
}

} // namespace socsim
