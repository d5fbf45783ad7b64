// Touch and drag glue for the classic controls: a drag or a press that
// ends anywhere on the page (or outside the window) releases the slider it
// began on, and a finger on a slider does not scroll the page.
(function ($) {
    "use strict";
    if (!$) return;
    $(document).on("mouseup touchend touchcancel", function () {
        if (typeof mouse_up_old === "function") mouse_up_old();
    });
    $(window).on("blur", function () {
        if (typeof mouse_up_old === "function") mouse_up_old();
    });
    $(document).on("touchmove", "img.content-slider-capture", function (event) {
        event.preventDefault();
    });
    $(window).on("resize", function () {
        if (typeof slider_place_all === "function") slider_place_all();
    });
})(window.jQuery);
