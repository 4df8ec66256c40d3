// Run by the window test (--test-page-script) in a start whose configuration holds no last seen
// changelog version: closes the changelog overlay as soon as it shows, so that it does not cover the
// page the test looks at.
(() => {
  const timer = setInterval(() => {
    const button = document.getElementById("changelog-close-btn");
    if (!button) return;
    button.click();
    clearInterval(timer);
  }, 50);
})();
