console.log("Tavrin page loaded");
