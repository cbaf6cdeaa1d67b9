#include "taviscor/desktop/delivery_bridge/runtime_state.hpp"

#include "taviscor/common/text.hpp"
#include "taviscor/observability/crash_reporting.hpp"
#include "taviscor/observability/logger.hpp"
#include "taviscor/platform/process_env.hpp"

namespace taviscor::desktop::delivery_bridge {

std::optional<std::string> HelperAnswers::rendezvous_secret() const {
  common::MutexLock lock(mutex_);
  return rendezvous_secret_;
}

void HelperAnswers::set_rendezvous_secret(std::optional<std::string> answer) {
  common::MutexLock lock(mutex_);
  rendezvous_secret_ = std::move(answer);
}

std::optional<std::string> HelperAnswers::helper_version() const {
  common::MutexLock lock(mutex_);
  return helper_version_;
}

void HelperAnswers::set_helper_version(std::optional<std::string> answer) {
  common::MutexLock lock(mutex_);
  helper_version_ = std::move(answer);
}

std::shared_ptr<AheadLookups> HelperAnswers::ahead() const {
  common::MutexLock lock(mutex_);
  return ahead_;
}

void HelperAnswers::set_ahead(std::shared_ptr<AheadLookups> lookups) {
  common::MutexLock lock(mutex_);
  ahead_ = std::move(lookups);
}

void apply_delivery_runtime_state(const DeliveryHost& host, const delivery::ActivePaths& active_paths,
                                  const HelperAnswers* answers) {
  const std::pair<const char*, const char*> exported[] = {
      {"pipeline_config_path", "PIPELINE_CONFIG_PATH"},
      {"mitm_worker_config_dir", "MITM_WORKER_CONFIG_DIR"},
      {"app_log_dir", "TAVISCOR_APP_LOG_DIR"},
  };
  for (const auto& [key, variable] : exported) {
    if (const std::string* path = active_paths.get(key)) platform::set_env(variable, *path);
  }
  if (host.runtime_state) host.runtime_state->set(active_paths);
  if (host.proxy_log_dir) {
    if (const std::string* dir = active_paths.get("app_log_dir")) host.proxy_log_dir->set(*dir);
  }
  if (host.proxy_rendezvous_secret) {
    // The run's own secret step has just read (or stored) it: the same
    // answer, without another round through the keychain.
    std::expected<std::string, std::string> answer = std::unexpected(std::string());
    if (auto known = answers ? answers->rendezvous_secret() : std::nullopt) {
      answer = std::move(*known);
    } else {
      answer = host.helper().send_command_with_response(protocol::GetRendezvousSecret{});
    }
    if (answer && !common::is_blank(*answer)) {
      host.proxy_rendezvous_secret->set(*answer);
    } else {
      host.proxy_rendezvous_secret->set(std::nullopt);
    }
  }
}

std::expected<bool, std::string> helper_plan_requires_apply(
    const DeliveryHost& host, const std::vector<delivery::PlannedOperation>& operations,
    HelperAnswers* answers) {
  for (const auto& operation : operations) {
    const auto* action = std::get_if<delivery::ActionSpec>(&operation);
    if (action == nullptr || action->kind.tag != delivery::ActionKindTag::EnsureTaviscorHelper) continue;
    if (!host.env->stat(host.env->system_path(std::string(helper::installed_helper_path)))) return true;
    auto version = host.helper().send_command_with_response(protocol::GetVersion{});
    if (!version) return std::unexpected(version.error());
    if (answers) answers->set_helper_version(*version);
    const std::string answered = common::trim(*version);
    if (answered.empty() || answered != action->kind.expected_version) return true;
  }
  return false;
}

std::string assessment_line(std::string_view context, const delivery::ReleaseAssessment& assessment,
                            bool helper_requires_apply, bool forced_apply) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string components;
  for (const auto& id : assessment.components) components += (components.empty() ? "" : ", ") + id;
  std::string reasons;
  for (const auto& [id, reason] : assessment.reasons) {
    reasons += (reasons.empty() ? "" : ", ") + id + ":" + std::string(delivery::to_string(reason));
  }
  return "[Delivery] " + std::string(context) + " assessment: release=" + assessment.release_id +
         ", assessment_requires_apply=" + flag(assessment.requires_apply) +
         ", helper_requires_apply=" + flag(helper_requires_apply) + ", forced_apply=" + flag(forced_apply) +
         ", requires_apply=" + flag(assessment.requires_apply || helper_requires_apply) + ", components=[" +
         components + "], reasons=[" + reasons + "]";
}

void log_assessment(std::string_view context, const delivery::ReleaseAssessment& assessment,
                    bool helper_requires_apply, bool forced_apply) {
  observability::log_info(assessment_line(context, assessment, helper_requires_apply, forced_apply));
}

observability::ErrorEnvelope delivery_step_failure(std::string_view component, std::string_view stage,
                                                   std::string_view message, std::string_view detail,
                                                   observability::ErrorClass error_class, bool retryable,
                                                   const std::optional<nlohmann::json>& extra) {
  nlohmann::json details = nlohmann::json::object();
  details["stage"] = stage;
  details["detail"] = detail;
  if (extra) {
    if (extra->is_object()) {
      for (const auto& [key, value] : extra->items()) details[key] = value;
    } else {
      details["extra_context"] = *extra;
    }
  }
  auto envelope = observability::ErrorEnvelope::make("desktop.delivery.step_failed", std::string(message),
                                                     retryable, true, std::string(component));
  envelope.error_class = error_class;
  envelope.details = std::move(details);
  return envelope;
}

void report_delivery_step_failure(std::string_view component, std::string_view stage,
                                  std::string_view message, std::string_view detail,
                                  observability::ErrorClass error_class, bool retryable,
                                  const std::optional<nlohmann::json>& extra) {
  observability::log_error("[Delivery][desktop.delivery.step_failed] component=" + std::string(component) +
                           " stage=" + std::string(stage) + " detail=" + std::string(detail));
  const auto envelope =
      delivery_step_failure(component, stage, message, detail, error_class, retryable, extra);
  if (auto handle = observability::init_desktop_component_observability(component)) {
    observability::Observability::capture_envelope(&*handle, envelope);
  }
}

}  // namespace taviscor::desktop::delivery_bridge
