#include "taviscor/desktop/enrollment/status.hpp"

#include <utility>

namespace taviscor::desktop::enrollment {

EnrollmentStatusView EnrollmentStatusView::from_state(bool required, const std::string& edition_code,
                                                      const std::string& device_id,
                                                      const std::optional<EnrollmentRecord>& record,
                                                      std::optional<std::string> message) {
  if (required && record) {
    return {.required = true,
            .enrolled = true,
            .status = "enrolled",
            .device_id = device_id,
            .clerk_org_id = record->clerk_org_id,
            .edition_code = record->edition_code,
            .message = std::move(message)};
  }
  return {.required = required,
          .enrolled = false,
          .status = required ? "needs_sign_in" : "not_required",
          .device_id = device_id,
          .clerk_org_id = std::nullopt,
          .edition_code = edition_code,
          .message = std::move(message)};
}

nlohmann::ordered_json EnrollmentStatusView::to_json() const {
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out;
  out["required"] = required;
  out["enrolled"] = enrolled;
  out["status"] = status;
  out["device_id"] = device_id;
  out["clerk_org_id"] = optional_text(clerk_org_id);
  out["edition_code"] = edition_code;
  out["message"] = optional_text(message);
  return out;
}

}  // namespace taviscor::desktop::enrollment
