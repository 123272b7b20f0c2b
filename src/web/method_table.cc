/*
 * Builds the table of the `Service` RPC service by wrapping each handler of the given LumoRPC
 * object with UnaryMethod or StreamingMethod under its wire name. Entries keep this push order,
 * which MethodTableTest compares with the declaration order in the proto.
 */
#include "web/method_table.h"

namespace core::web {

MethodTable ServiceMethods(LumoRPC& rpc) {
  // The lambdas capture this pointer by value, so none of them refers to the parameter itself
  // after ServiceMethods returns; the object behind it must still outlive the table.
  LumoRPC* r = &rpc;
  std::vector<Method> methods;
  methods.push_back(UnaryMethod<CompressRequest, SuccessResponse>(
      "Compress", [r](const CompressRequest& req) { return r->Compress(req); }));
  methods.push_back(UnaryMethod<IdsRequest, SuccessResponse>(
      "Restore", [r](const IdsRequest& req) { return r->Restore(req); }));
  methods.push_back(UnaryMethod<IdsRequest, SuccessResponse>(
      "Remove", [r](const IdsRequest& req) { return r->Remove(req); }));
  methods.push_back(UnaryMethod<CompressSyncRequest, CompressSyncResponse>(
      "CompressSync", [r](const CompressSyncRequest& req) { return r->CompressSync(req); }));
  methods.push_back(StreamingMethod<IncludeRequest, IncludeProgressResponse>(
      "Include", [r](const IncludeRequest& req, ServerStream<IncludeProgressResponse>& s) {
        return r->Include(req, s);
      }));
  methods.push_back(StreamingMethod<EmptyRequest, CompressProgressResponse>(
      "CompressProgress", [r](const EmptyRequest& req, ServerStream<CompressProgressResponse>& s) {
        return r->CompressProgress(req, s);
      }));
  methods.push_back(StreamingMethod<EmptyRequest, Tick>(
      "SubscribeTick",
      [r](const EmptyRequest& req, ServerStream<Tick>& s) { return r->SubscribeTick(req, s); }));
  // The service name must equal the proto service's full name, which the table test checks.
  return MethodTable("Service", std::move(methods));
}

}  // namespace core::web
