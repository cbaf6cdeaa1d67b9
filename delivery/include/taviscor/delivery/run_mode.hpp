#pragma once

namespace taviscor::delivery {

// The run mode of the application that uses the engine. Development
// acceptance of a source is honoured only in development run mode.
enum class RunMode { production, development };

}  // namespace taviscor::delivery
