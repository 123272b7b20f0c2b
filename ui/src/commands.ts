// The page's commands on images: compress, restore, remove, stop and show in
// folder. Each returns what to tell the person (or throws nothing): the views
// only decide which images a command gets and show the answer.
import { create } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";

import { CompressOptionsSchema } from "../gen/rpc_pb";
import { callError, type Clients } from "./api";
import { formatCount } from "./format";
import { planRequests, type WireOptions } from "./options";
import { folderOf, outputFolderProblem } from "./paths";
import { type Img, isActive, type Registry, State } from "./registry";
import type { Options } from "./storage";

export interface Notice {
  text: string;
  error: boolean;
}

// What Restore answers: done, or refused because results were edited since
// they were written (the person may then restore anyway).
export type RestoreAnswer = { notice: Notice; edited?: undefined } | { notice?: undefined; edited: { ids: number[]; text: string } };

function toWire(options: WireOptions) {
  return create(CompressOptionsSchema, {
    ...options,
    targetSize: BigInt(options.targetSize),
    targetWidth: BigInt(options.targetWidth),
    targetHeight: BigInt(options.targetHeight),
  });
}

const say = (text: string, error = false): Notice => ({ text, error });
const images = (n: number) => formatCount(n, "image", "images");

// Which of the given images each command would touch; the toolbar names the
// counts ("Restore 12 images") and the commands act on exactly these.
export function compressible(pool: Img[]): Img[] {
  return pool.filter((img) => img.state !== State.COMPRESSED && !isActive(img.state));
}
export function restorable(pool: Img[]): Img[] {
  return pool.filter((img) => img.state === State.COMPRESSED || isActive(img.state));
}
export function stoppable(pool: Iterable<Img>): Img[] {
  return [...pool].filter((img) => isActive(img.state));
}

export class Commands {
  // The metadata mode this page asked for, per image (for the details);
  // unknown after a reload. Forgotten with the server's ids when the server
  // changes.
  private metadataSent = new Map<number, string>();

  constructor(
    private clients: Clients,
    private registry: Registry,
  ) {}

  serverChanged(): void {
    this.metadataSent.clear();
  }

  // Compresses the images that are neither compressed nor queued.
  async compress(pool: Img[], options: Options, features: Set<string>, addedFolders: string[]): Promise<Notice> {
    const targets = compressible(pool);
    const skipped = pool.length - targets.length;
    if (targets.length === 0) {
      return say(pool.length === 0 ? "Add some pictures first." : "Nothing to compress: these images are compressed or queued already.", true);
    }
    let plan;
    try {
      plan = planRequests(targets, options, features);
    } catch (err) {
      return say((err as Error).message, true);
    }
    const output = plan.requests[0]?.options.outputDir ?? "";
    if (output) {
      const problem = outputFolderProblem(output, addedFolders, targets.map((img) => img.path));
      if (problem) return say(problem, true);
    }
    const sent = targets.length - plan.unknownSize.length;
    try {
      // One request per distinct set of fitted dimensions.
      for (const request of plan.requests) {
        await this.clients.service.compress({ ids: request.ids.map(BigInt), options: toWire(request.options) });
        for (const id of request.ids) this.metadataSent.set(id, request.options.metadata);
      }
    } catch (err) {
      return say(`Could not start compressing: ${callError(err)}`, true);
    }
    const notes = [
      skipped ? `${skipped} already compressed or queued left out` : "",
      plan.unknownSize.length
        ? `${images(plan.unknownSize.length)} of unknown dimensions left out: they cannot be fitted into the maximum width and height`
        : "",
    ].filter(Boolean);
    return say(`Compressing ${images(sent)}` + (notes.length ? ` (${notes.join("; ")}).` : "."), sent === 0);
  }

  // Puts the originals back (and cancels those still queued). With `anyway`,
  // results edited since are kept beside their originals.
  async restore(ids: number[], anyway = false): Promise<RestoreAnswer> {
    if (ids.length === 0) return { notice: say("None of the selected images is compressed or queued.", true) };
    try {
      await this.clients.service.restore({ ids: ids.map(BigInt), keepEdited: anyway });
    } catch (err) {
      // A result changed since it was written (an edit): nothing was restored over it.
      if (!anyway && err instanceof ConnectError && err.code === Code.FailedPrecondition) {
        return { edited: { ids, text: callError(err) } };
      }
      return { notice: say(`Could not restore: ${callError(err)}`, true) };
    }
    return {
      notice: say(
        `Restored ${images(ids.length)}.` + (anyway ? " Each changed file was kept beside its original, named with “(edited)”." : ""),
      ),
    };
  }

  metadataOf(id: number): string | undefined {
    return this.metadataSent.get(id);
  }

  // How many of these would lose their kept original if removed: a result in
  // the original's own folder replaced it (also as a new ".webp" name); one
  // in an output folder left it alone.
  risky(pool: Img[]): number {
    return pool.filter((img) => img.state === State.COMPRESSED && folderOf(img.resultPath || img.path) === folderOf(img.path)).length;
  }

  async remove(ids: number[]): Promise<Notice> {
    try {
      await this.clients.service.remove({ ids: ids.map(BigInt) });
    } catch (err) {
      return say(`Could not remove: ${callError(err)}`, true);
    }
    for (const id of ids) this.metadataSent.delete(id);
    return say(`Removed ${images(ids.length)} from the list.`);
  }

  // Cancels every waiting and running compression of the batch; what
  // finished stays.
  async stop(): Promise<Notice> {
    const batch = this.registry.batch;
    const active = batch ? stoppable([...batch.ids].map((id) => this.registry.images.get(id)).filter((i): i is Img => !!i)) : [];
    if (active.length === 0) return say("Nothing is being compressed.");
    try {
      await this.clients.page.stop({ ids: active.map((img) => BigInt(img.id)) });
    } catch (err) {
      return say(`Could not stop: ${callError(err)}`, true);
    }
    return say(`Stopped: ${images(active.length)} left as they were; the finished ones stay compressed.`);
  }

  async showInFolder(img: Img): Promise<Notice | null> {
    try {
      await this.clients.page.showInFolder({ ids: [BigInt(img.id)] });
      return null;
    } catch (err) {
      return say(`Could not open the folder: ${callError(err)}`, true);
    }
  }
}
