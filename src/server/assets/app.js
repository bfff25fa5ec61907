// Placeholder page script: shows the index status until the real interface exists.
fetch('/api/status')
  .then((r) => r.json())
  .then((s) => {
    document.getElementById('status').textContent =
      s.indexed_count + ' items indexed below ' + s.root_path + (s.is_scanning ? ' (scanning)' : '');
  })
  .catch(() => {});
