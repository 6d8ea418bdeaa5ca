// The page tests. They share the program's fixed port, so every suite runs
// one after another, from this one file (node --test runs files side by side).
import { describe } from "node:test";
import shell from "./suites/shell.mjs";
import outcomes from "./suites/outcomes.mjs";
import preview from "./suites/preview.mjs";
import job from "./suites/job.mjs";
import feed from "./suites/feed.mjs";

describe("page", { concurrency: false }, () => {
  shell();
  outcomes();
  preview();
  job();
  feed();
});
