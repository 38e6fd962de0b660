#pragma once

// Follows every call of one AWS client of a run and reports it: started once
// before its first transmission, ended once after its execution, or failed
// when the call is abandoned in between. It never fails, delays or changes a
// call.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/aws/interceptor.hpp>

#include "corvabel/aws_tracing/error_context.hpp"
#include "corvabel/aws_tracing/wexl/wexl_aws_event.hpp"

namespace corvabel::aws_tracing::wexl {

class WexlSdkInterceptor final : public platform::aws::Interceptor {
 public:
  WexlSdkInterceptor(AwsErrorContext context, std::string wexl_operation, WexlAwsEventSink sink)
      : context_(std::move(context)), wexl_operation_(std::move(wexl_operation)), sink_(std::move(sink)) {}

  std::string_view name() const override { return "WexlSdkInterceptor"; }
  void read_before_serialization(const platform::aws::TypedInput& request, platform::aws::PropertyBag& bag) override;
  void read_before_attempt(platform::aws::PropertyBag& bag) override;
  void read_after_execution(const platform::aws::CallFailure* failure, const platform::aws::HttpResponse* last_response,
                            platform::aws::PropertyBag& bag) override;

  const AwsErrorContext& context() const { return context_; }
  const std::string& wexl_operation() const { return wexl_operation_; }

 private:
  const AwsErrorContext context_;
  const std::string wexl_operation_;
  const WexlAwsEventSink sink_;
};

// The resource a typed request names: its table, its tables ("a, b"), or none.
[[nodiscard]] std::optional<std::string> input_resource(const platform::aws::TypedInput& request);

// Non-empty names, without duplicates, in ascending byte order, joined with
// ", "; none when no name is left.
[[nodiscard]] std::optional<std::string> resource_names(std::vector<std::string_view> names);

// "label: value" for each pair with a non-empty value, in order, joined with
// ", "; none when no pair is left.
[[nodiscard]] std::optional<std::string> named_resource(
    const std::vector<std::pair<std::string_view, std::optional<std::string_view>>>& pairs);

}  // namespace corvabel::aws_tracing::wexl
