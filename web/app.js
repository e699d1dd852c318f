"use strict";
fetch("/api/health")
  .then((r) => r.json())
  .then((env) => {
    document.getElementById("status").textContent = env.ok ? "Server is running." : "Server error.";
  })
  .catch(() => {
    document.getElementById("status").textContent = "Server is not reachable.";
  });
