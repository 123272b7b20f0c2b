// Paths as people type them, and the output folder that may not lie inside
// what is being compressed.
import assert from "node:assert/strict";
import { before, test } from "node:test";

import { load } from "./load.mjs";

let m;
before(async () => {
  m = await load("src/paths.ts");
});

test("typed paths: ~ is the home folder, relative paths are refused in words", () => {
  const home = "/home/me";
  const cases = [
    ["/home/me/Pictures", "/home/me/Pictures"],
    ["  /home/me/Pictures/  ", "/home/me/Pictures"],
    ["/a//b/./c", "/a/b/c"],
    ["/", "/"],
    ["~", "/home/me"],
    ["~/Pictures", "/home/me/Pictures"],
    ["~/", "/home/me"],
    ["imgs/mix", null],
    ["./relout", null],
    ["~other/Pictures", null],
    ["", null],
  ];
  for (const [typed, expected] of cases) {
    const got = m.typedPath(typed, home);
    if (expected === null) assert.equal(got.error, "type a full path, e.g. /home/me/Pictures", typed);
    else assert.deepEqual(got, { path: expected }, typed);
  }
  assert.match(m.typedPath("~/x", "").error, /home folder is not known/);
});

test("an output folder inside an added folder, or a picture's own folder, is refused", () => {
  const added = ["/home/me/photos"];
  const images = ["/home/me/photos/a.jpg", "/home/me/photos/trip/b.jpg", "/srv/c.png"];
  const cases = [
    ["/home/me/photos/small", /lies inside the added folder \/home\/me\/photos/],
    ["/home/me/photos", /lies inside the added folder/],
    ["/home/me/photos/", /lies inside the added folder/],
    ["/srv", /is the folder of \/srv\/c.png/],
    ["/home/me/photos-small", null],
    ["/home/me/out", null],
    ["/srv/out", null],
  ];
  for (const [output, problem] of cases) {
    const got = m.outputFolderProblem(output, added, images);
    if (problem === null) assert.equal(got, "", output);
    else assert.match(got, problem, output);
  }
});
