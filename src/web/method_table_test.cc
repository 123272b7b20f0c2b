/*
 * Checks the table from ServiceMethods against the protobuf descriptor of `Service`. The service
 * name and method count must match, and so must each index's name, streaming kind, and request and
 * response type names; Find must return that very entry.
 */
#include "web/method_table.h"

#include <gtest/gtest.h>

#include "task/task_manager.h"
#include "web/lumo_rpc.h"

namespace core::web {
namespace {

TEST(MethodTableTest, HoldsEveryMethodOfTheServiceAsDeclared) {
  task::TaskEnv env;
  task::taskManager manager(env, task::taskManager::Config{.parallel = 1});
  LumoRPC rpc(manager);
  MethodTable table = ServiceMethods(rpc);
  // The service descriptor is reached through the file that declares Tick.
  const google::protobuf::ServiceDescriptor* service =
      Tick::descriptor()->file()->FindServiceByName("Service");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(table.service(), service->full_name());
  // ASSERT rather than EXPECT: the loop below indexes the table by descriptor position and would
  // read past its end on a size mismatch.
  ASSERT_EQ(table.methods().size(), static_cast<std::size_t>(service->method_count()));
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    const Method& entry = table.methods()[static_cast<std::size_t>(i)];
    SCOPED_TRACE(m->name());
    EXPECT_EQ(entry.name, m->name());
    EXPECT_EQ(entry.kind == MethodKind::kServerStreaming, m->server_streaming());
    // MethodKind has only unary and server-streaming kinds, so a client-streaming method could not
    // be represented.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(entry.request_type, m->input_type()->full_name());
    EXPECT_EQ(entry.response_type, m->output_type()->full_name());
    EXPECT_EQ(table.Find(m->name()), &entry);
  }
  EXPECT_EQ(table.Find("Nope"), nullptr);
}

}  // namespace
}  // namespace core::web
