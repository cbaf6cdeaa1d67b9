#include "taviscor/store/views/records.hpp"

namespace taviscor::store::views {

LiveMonitorListItemView copy_live_monitor_item(const LiveMonitorListItemView& item) { return item; }

}  // namespace taviscor::store::views
