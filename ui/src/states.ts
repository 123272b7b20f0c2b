// An image's state in words, for its row and its details. The kind of an
// ending comes from the server (ImageInfo.outcome); the page never reads it
// out of the error's text.
import { ending, type Img, Outcome, State } from "./registry";

// A failure's reason in words; the server's own text for a kind it has no
// words for here.
export function failureText(img: Img): string {
  switch (img.outcome) {
    case Outcome.KEPT_OPTIMAL:
      return "already optimal: a result would not be smaller";
    case Outcome.STOPPED:
      return "stopped before it finished";
    case Outcome.FAILED_MISSING:
      return "the file or its folder does not exist";
    case Outcome.FAILED_PERMISSION:
      return "not allowed to read or write there";
    case Outcome.FAILED_CHANGED:
      return "the file changed while it was compressed, so it was left as it is";
    case Outcome.FAILED_UNSUPPORTED:
      return "this format or conversion is not offered";
    case Outcome.FAILED_DAMAGED:
      return "the picture's data is damaged or cut short";
    case Outcome.FAILED_ENCODER:
      return "the encoder failed on this picture";
    case Outcome.FAILED_TIMED_OUT:
      return "the encoder ran past its time limit";
    case Outcome.FAILED_NO_SPACE:
      return "the disk is full";
    case Outcome.FAILED_EXISTS:
      return "a different file of that name is in the output folder";
    case Outcome.FAILED_BUSY:
      return "another process is compressing it";
    case Outcome.FAILED_TARGET_SIZE:
      return "no result reaches the target size";
  }
  return img.error || "the reason is not known";
}

export function stateText(img: Img): string {
  switch (img.state) {
    case State.IDLE:
      return "not compressed";
    case State.WAITING:
      return "waiting";
    case State.COMPRESSING:
      return "compressing…";
    case State.COMPRESSED:
      return "compressed";
    case State.FAILED: {
      const end = ending(img);
      if (end === "kept") return "kept: already optimal";
      if (end === "stopped") return "stopped";
      return `failed: ${failureText(img)}`;
    }
    case State.RESTORED:
      return "restored";
  }
  return "";
}

// The class that colours the state: a kept or stopped image is no failure.
export function stateClass(img: Img): string {
  const end = ending(img);
  return end ? `state-${end}` : `state-${State[img.state].toLowerCase()}`;
}
