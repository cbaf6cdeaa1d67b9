/*
 * Carries extension requests to the sysextd tool and reports their outcome to a delegate. submit
 * hands a request to one worker thread, where start checks and submits it, asks the delegate about
 * a replacement if the service names one, and then poll repeats until the service says it is over.
 * The request's state travels by value in a Pending from step to step, so there is no shared table
 * and no lock. The delegate is called only through the queue given to submit.
 */
#include "taviscor/platform/frameworks/system_extensions.hpp"

#include <thread>

#include "service_call.hpp"
#include "taviscor/platform/frameworks/bundle.hpp"
#include "taviscor/platform/tool_paths.hpp"

namespace taviscor::platform {
namespace {

constexpr std::string_view kService = platform::tools::sysextd;
constexpr std::string_view kDomain = "OSSystemExtensionErrorDomain";
// How often a request that waits for the user is asked about again.
constexpr std::chrono::milliseconds kApprovalPoll{100};

// Requests go to the simulated Mac's sysextd, one worker thread asking it
// and waiting on it; the delegate hears on its own queue.
class SimSystemExtensionManager final : public SystemExtensionManager {
 public:
  SimSystemExtensionManager(Env& env, std::filesystem::path main_bundle)
      : env_(env), main_bundle_(std::move(main_bundle)), worker_thread_([this] { (void)worker_.run(); }) {}

  ~SimSystemExtensionManager() override {
    // Ends the loop before the join; requests still waiting for their next poll are dropped
    // without word to their delegates.
    worker_.quit(0);
    worker_thread_.join();
  }

  void submit(ExtensionRequest request, MainQueue& queue,
              std::shared_ptr<ExtensionRequestDelegate> delegate) override {
    worker_.post([this, request = std::move(request), &queue, delegate = std::move(delegate)] {
      start(Pending{request, &queue, delegate, {}, false});
    });
  }

 private:
  // Copied into each posted step. The shared pointer keeps the delegate alive meanwhile, but the
  // queue is a bare pointer and must outlive the request.
  struct Pending {
    ExtensionRequest request;
    MainQueue* queue = nullptr;
    std::shared_ptr<ExtensionRequestDelegate> delegate;
    std::string id;  // the service's request number
    bool told_approval = false;
  };

  // The short version of the packaged extension with this identifier.
  std::string packaged_version(const std::string& identifier) {
    const auto folder = main_bundle_ / "Contents/Library/SystemExtensions";
    auto entries = env_.list_dir(folder);
    if (!entries) return {};
    for (const std::string& entry : *entries) {
      if (bundle_info_string(env_, folder / entry, "CFBundleIdentifier") == identifier) {
        return bundle_info_string(env_, folder / entry, "CFBundleShortVersionString").value_or("");
      }
    }
    return {};
  }

  void fail(const Pending& p, FrameworkError error) {
    // Posted, not called, so the delegate does not run on the worker. The lambda holds its own
    // copy of the request.
    p.queue->post([p, error = std::move(error)] { p.delegate->did_fail(p.request, error); });
  }

  void start(Pending p) {
    if (p.request.identifier.empty()) {
      return fail(p, FrameworkError{std::string(kDomain), 5, "The extension has no identifier"});
    }
    const bool activation = p.request.kind == ExtensionRequestKind::activation;
    const std::string version = packaged_version(p.request.identifier);
    // Only an activation needs the packaged extension. A deactivation goes on without one and
    // sends "-" as the version, so an extension no longer in the bundle can still be removed.
    if (activation && version.empty()) {
      return fail(p, FrameworkError{std::string(kDomain), 4, "Extension not found in App bundle"});
    }
    auto submitted = internal::call_service(env_, kService,
                                            {"submit", activation ? "activate" : "deactivate",
                                             p.request.identifier, version.empty() ? "-" : version},
                                            {}, kDomain);
    if (!submitted) return fail(p, std::move(submitted).error());
    p.id = submitted->value("request", "");
    const auto& replacing = (*submitted)["replacing"];
    // Without an installed version to replace there is nothing to decide, and polling starts at
    // once.
    if (!replacing.is_object()) return poll(std::move(p));
    // The delegate answers on its queue; the request goes on here after.
    const ExtensionProperties existing{replacing.value("identifier", ""),
                                       replacing.value("short_version", "")};
    const ExtensionProperties replacement{p.request.identifier, version};
    // The worker does not wait for the answer: it returns to its loop and serves other requests
    // while the delegate decides.
    p.queue->post([this, p, existing, replacement] {
      const ReplacementAction action = p.delegate->action_for_replacing(p.request, existing, replacement);
      // Back to the worker, so that the tool does not block the delegate's queue.
      worker_.post([this, p, action] {
        auto decided = internal::call_service(
            env_, kService, {"decide", p.id, action == ReplacementAction::replace ? "replace" : "cancel"}, {},
            kDomain);
        if (!decided) return fail(p, std::move(decided).error());
        // A cancel is polled too: the service, not this code, says how the request ended.
        poll(p);
      });
    });
  }

  void poll(Pending p) {
    auto state = internal::call_service(env_, kService, {"poll", p.id}, {}, kDomain);
    if (!state) return fail(p, std::move(state).error());
    const std::string stage = state->value("stage", "");
    // Both stages are final successes, told apart by the result code; returning here ends the
    // polling.
    if (stage == "completed" || stage == "will_complete_after_reboot") {
      const std::int64_t result =
          stage == "completed" ? kExtensionRequestCompleted : kExtensionRequestWillCompleteAfterReboot;
      p.queue->post([p, result] { p.delegate->did_finish(p.request, result); });
      return;
    }
    if (stage == "failed") {
      const auto& error = (*state)["error"];
      return fail(p, FrameworkError{error.value("domain", std::string(kDomain)), error.value("code", 1),
                                    error.value("description", std::string())});
    }
    // The flag is set before the copy captured below, so it survives into later rounds: a request
    // seen waiting in three polls tells the delegate once.
    if (stage == "needs_approval" && !p.told_approval) {
      p.told_approval = true;
      p.queue->post([p] { p.delegate->needs_user_approval(p.request); });
    }
    // Other stages, unknown ones included, are asked about again in 100 ms. Reposting instead of
    // sleeping lets other requests run in between.
    worker_.post_after(kApprovalPoll, [this, p] { poll(p); });
  }

  Env& env_;
  const std::filesystem::path main_bundle_;
  RunLoop worker_;
  // Last member, so that worker_ is built before the thread that runs it.
  std::thread worker_thread_;
};

// Where the system has no extensions: every request fails.
class NoSystemExtensions final : public SystemExtensionManager {
 public:
  void submit(ExtensionRequest request, MainQueue& queue,
              std::shared_ptr<ExtensionRequestDelegate> delegate) override {
    // The failure goes through the queue here too, so a delegate is not called back from inside
    // submit.
    queue.post([request = std::move(request), delegate = std::move(delegate)] {
      delegate->did_fail(request, FrameworkError{std::string(kDomain), 1,
                                                 "System extensions are not supported on this system"});
    });
  }
};

}  // namespace

std::unique_ptr<SystemExtensionManager> make_system_extension_manager(std::filesystem::path) {
  return std::make_unique<NoSystemExtensions>();
}

std::unique_ptr<SystemExtensionManager> make_simulated_system_extension_manager(
    Env& env, std::filesystem::path main_bundle) {
  return std::make_unique<SimSystemExtensionManager>(env, std::move(main_bundle));
}

}  // namespace taviscor::platform
